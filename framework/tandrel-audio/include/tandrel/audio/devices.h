// The audio layer's vocabulary for devices: a direction, the device a stream asks for, what the stream
// layer reads of one device, a row of a device list, the sample formats, and the error that listing and
// opening give. The texts of the error reach the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tandrel/audio/stream_error.h"

namespace tandrel::audio {

enum class Direction : std::uint8_t { Input, Output };

// "input" or "output".
[[nodiscard]] std::string_view direction_name(Direction direction) noexcept;

struct DefaultDevice {
  friend bool operator==(const DefaultDevice&, const DefaultDevice&) = default;
};
struct DeviceId {
  std::string text;
  friend bool operator==(const DeviceId&, const DeviceId&) = default;
};
struct DeviceName {
  std::string text;
  friend bool operator==(const DeviceName&, const DeviceName&) = default;
};
using DeviceChoice = std::variant<DefaultDevice, DeviceId, DeviceName>;

struct AudioDeviceInfo {
  std::optional<std::string> id;
  std::optional<std::string> name;
  bool supports_input = false;
  bool supports_output = false;
};

struct DeviceEntry {
  std::string id;
  std::string name;
  bool is_default = false;
  friend bool operator==(const DeviceEntry&, const DeviceEntry&) = default;
};

// The stream layer's sample formats, by their tag.
enum class SampleFormat : std::uint8_t {
  I8,
  I16,
  I24,
  I32,
  I64,
  U8,
  U16,
  U24,
  U32,
  U64,
  F32,
  F64,
  DsdU8,
  DsdU16,
  DsdU32,
};
// "i8", "i16", ... "dsdu32".
[[nodiscard]] std::string_view format_name(SampleFormat format) noexcept;

struct NoDevice {
  friend bool operator==(const NoDevice&, const NoDevice&) = default;
};
struct Refused {
  std::string message;
  bool transient = false;
  friend bool operator==(const Refused&, const Refused&) = default;
};

class AudioError {
 public:
  AudioError(NoDevice v) : value_(v) {}            // NOLINT: an error converts from its variants
  AudioError(Refused v) : value_(std::move(v)) {}  // NOLINT
  [[nodiscard]] static AudioError from(const StreamError& error);

  [[nodiscard]] bool is_no_device() const noexcept { return std::holds_alternative<NoDevice>(value_); }
  [[nodiscard]] const Refused* refused() const noexcept { return std::get_if<Refused>(&value_); }
  // "There is no audio device." or "Cannot open the audio device: {message}".
  [[nodiscard]] std::string text() const;
  friend bool operator==(const AudioError&, const AudioError&) = default;

 private:
  std::variant<NoDevice, Refused> value_;
};

}  // namespace tandrel::audio
