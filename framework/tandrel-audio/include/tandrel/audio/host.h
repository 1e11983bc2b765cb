// The audio stream layer that the framework sits on: devices, their default configuration and supported
// ranges, and streams built with a data callback (run on the stream's own thread) and an error callback.
// The process's layer talks to the sound server over the PulseAudio protocol (PipeWire's pulse server too);
// tests may hand the framework a layer of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tandrel/audio/devices.h"
#include "tandrel/audio/plan.h"
#include "tandrel/audio/stream_error.h"

namespace tandrel::audio {

// One device as the layer enumerates it; `key` is the layer's own handle for it.
struct HostDevice {
  std::string key;
  AudioDeviceInfo info;
  [[nodiscard]] bool supports(Direction d) const noexcept {
    return d == Direction::Input ? info.supports_input : info.supports_output;
  }
};

// An instant on the layer's monotonic clock.
struct Instant {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
};
// Seconds × 10^9 + nanoseconds, saturated to the unsigned 64-bit range.
[[nodiscard]] std::uint64_t instant_ns(Instant t) noexcept;
[[nodiscard]] Instant now_instant() noexcept;

struct InputTiming {
  Instant callback;
  Instant capture;
};
struct OutputTiming {
  Instant callback;
  Instant playback;
};

// Interleaved device samples in the container of `format`.
struct DeviceBuffer {
  SampleFormat format = SampleFormat::F32;
  void* data = nullptr;
  std::size_t count = 0;
};

class InputCallback {
 public:
  virtual ~InputCallback() = default;
  virtual void on_data(const DeviceBuffer& buffer, const InputTiming& timing) = 0;
};
class OutputCallback {
 public:
  virtual ~OutputCallback() = default;
  virtual void on_data(DeviceBuffer& buffer, const OutputTiming& timing) = 0;
};
using ErrorCallback = std::function<void(const StreamError&)>;

struct BuildConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::optional<std::uint32_t> fixed_frames;
  SampleFormat format = SampleFormat::F32;
};
// "{channels} channels, {rate} Hz, {buffer}" for refusal lines.
[[nodiscard]] std::string describe(const BuildConfig& config);

// A built stream; dropping it stops the stream and ends its thread.
class LiveStream {
 public:
  virtual ~LiveStream() = default;
  [[nodiscard]] virtual std::expected<void, StreamError> play() = 0;
  [[nodiscard]] virtual std::expected<void, StreamError> pause() = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  [[nodiscard]] virtual std::string_view name() const = 0;
  [[nodiscard]] virtual std::expected<std::vector<HostDevice>, StreamError> devices() = 0;
  [[nodiscard]] virtual std::optional<HostDevice> default_device(Direction direction) = 0;
  [[nodiscard]] virtual std::expected<DeviceConfig, StreamError> default_config(const HostDevice& device,
                                                                                Direction direction) = 0;
  [[nodiscard]] virtual std::expected<std::vector<SupportedRange>, StreamError> supported_ranges(
      const HostDevice& device, Direction direction) = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<LiveStream>, StreamError> build_input(
      const HostDevice& device, const BuildConfig& config, std::unique_ptr<InputCallback> data,
      ErrorCallback error) = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<LiveStream>, StreamError> build_output(
      const HostDevice& device, const BuildConfig& config, std::unique_ptr<OutputCallback> data,
      ErrorCallback error) = 0;
};

// The process's layer (the PulseAudio protocol), made on first use; it connects per operation, so a sound
// server that starts later is found.
[[nodiscard]] Host& default_host();

}  // namespace tandrel::audio
