// A warning in the log when one update of the window took too long: at most one every 10 s, counting the
// ones it held back. The first report only arms the watch, and updates under 250 ms are never reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tandrel::shell {

class StallWatch {
 public:
  void record(std::chrono::nanoseconds elapsed) { record(elapsed, std::chrono::steady_clock::now()); }
  void record(std::chrono::nanoseconds elapsed, std::chrono::steady_clock::time_point now);

 private:
  std::optional<std::chrono::steady_clock::time_point> last_warning_;
  std::uint32_t suppressed_ = 0;
  bool armed_ = false;
};

}  // namespace tandrel::shell
