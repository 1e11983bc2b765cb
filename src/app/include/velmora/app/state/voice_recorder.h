// The running voice recording as the composer sees it: whether it captures, how long it has run and its
// input levels. The audio side implements it; the window only reads it and drops or finishes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace velmora::app {

class VoiceRecorder {
 public:
  virtual ~VoiceRecorder() = default;
  [[nodiscard]] virtual bool capturing() const = 0;
  // Zero when not capturing.
  [[nodiscard]] virtual std::chrono::nanoseconds elapsed() const = 0;
  // Oldest first, each at least 0.
  [[nodiscard]] virtual std::vector<float> levels() const = 0;
  // Ends the recording: its length in samples at 48 kHz, or the failure's text.
  [[nodiscard]] virtual std::expected<std::uint64_t, std::string> finish() = 0;
};

}  // namespace velmora::app
