#include <thread>

#include "tandrel/tray/wait.h"

namespace tandrel::tray {

std::uint32_t timeout_ms(std::chrono::nanoseconds remaining) noexcept {
  if (remaining <= std::chrono::nanoseconds::zero()) return 0;
  const auto us = static_cast<std::uint64_t>(remaining.count() / 1000);
  const std::uint64_t ms = us / 1000 + (us % 1000 != 0 ? 1 : 0);
  return ms > 4'294'967'294u ? 4'294'967'294u : static_cast<std::uint32_t>(ms);
}

void wait_pumping_messages(std::chrono::nanoseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return;
    // Below one microsecond there is nothing to wait for but the clock.
    const std::uint32_t ms = timeout_ms(left);
    if (ms == 0) continue;
    std::this_thread::sleep_until(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)));
  }
}

}  // namespace tandrel::tray
