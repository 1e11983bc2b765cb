#include "tandrel/shell/stall.h"

#include <string>

#include "platform/log/log.h"

namespace tandrel::shell {

void StallWatch::record(std::chrono::nanoseconds elapsed, std::chrono::steady_clock::time_point now) {
  using namespace std::chrono_literals;
  if (!std::exchange(armed_, true)) return;  // the first update after start-up is slow by nature
  if (elapsed < 250ms) return;
  if (last_warning_ && (now < *last_warning_ || now - *last_warning_ < 10s)) {
    ++suppressed_;
    return;
  }
  last_warning_ = now;
  std::string suffix;
  const std::uint32_t held_back = std::exchange(suppressed_, 0);
  if (held_back == 1) {
    suffix = " (and once more since the last warning)";
  } else if (held_back > 1) {
    suffix = " (and " + std::to_string(held_back) + " more times since the last warning)";
  }
  platform::log::warn("tandrel_shell::stall", "the window stalled for {} ms in one update{}",
                      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), suffix);
}

}  // namespace tandrel::shell
