// The stream plan: the ordered configurations that an opening tries one after the other until the device
// accepts one. Pure: no side effects, no logging.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "tandrel/audio/devices.h"

namespace tandrel::audio {

struct DriverDefault {
  friend bool operator==(const DriverDefault&, const DriverDefault&) = default;
};
struct BufferFrames {
  std::uint32_t n = 0;
  friend bool operator==(const BufferFrames&, const BufferFrames&) = default;
};
struct BufferDuration {
  std::chrono::nanoseconds d{0};
  friend bool operator==(const BufferDuration&, const BufferDuration&) = default;
};
using BufferRequest = std::variant<DriverDefault, BufferFrames, BufferDuration>;

struct BufferRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
};

struct DeviceConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
  std::optional<BufferRange> buffer_range;
};

struct SupportedRange {
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

// The buffer of one attempt: the driver's own size (absent) or a fixed frame count.
struct StreamAttempt {
  std::optional<std::uint32_t> fixed_frames;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
  friend bool operator==(const StreamAttempt&, const StreamAttempt&) = default;
};

namespace plan {

struct PlanRequest {
  std::optional<std::uint32_t> preferred_rate;
  std::optional<BufferRequest> buffer;
  std::uint16_t channels = 0;
};

[[nodiscard]] std::vector<StreamAttempt> attempts(const PlanRequest& request, const DeviceConfig& defaults,
                                                  const std::optional<BufferRange>& buffer_range,
                                                  const std::vector<SupportedRange>& ranges);

// Frames of a duration at a rate, the fraction dropped, capped at the 32-bit maximum, at least 1.
[[nodiscard]] std::uint32_t duration_frames(std::chrono::nanoseconds d, std::uint32_t rate) noexcept;

}  // namespace plan

}  // namespace tandrel::audio
