#include "tandrel/audio/devices.h"

#include <fmt/core.h>

#include <array>
#include <string>

namespace tandrel::audio {

std::string_view direction_name(Direction direction) noexcept {
  return direction == Direction::Input ? "input" : "output";
}

std::string_view format_name(SampleFormat format) noexcept {
  static constexpr std::array<std::string_view, 15> kNames = {
      "i8", "i16", "i24", "i32", "i64", "u8", "u16", "u24", "u32", "u64", "f32", "f64", "dsdu8", "dsdu16", "dsdu32"};
  const auto i = static_cast<std::size_t>(format);
  return i < kNames.size() ? kNames[i] : std::string_view("unknown");
}

AudioError AudioError::from(const StreamError& error) {
  return Refused{std::string(message_of(error)), is_transient(error.kind)};
}

std::string AudioError::text() const {
  if (const auto* r = refused()) return fmt::format("Cannot open the audio device: {}", r->message);
  return "There is no audio device.";
}

}  // namespace tandrel::audio
