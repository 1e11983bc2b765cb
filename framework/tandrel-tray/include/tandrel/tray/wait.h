// A wait that keeps the calling thread's window messages flowing, handed to the window shell as its
// message pump. This desktop keeps no message queue per thread (the window's events are read by the
// shell itself, and the tray talks to the panel on its own thread), so the wait only sleeps until the
// time has passed.
#pragma once

#include <chrono>
#include <cstdint>

namespace tandrel::tray {

void wait_pumping_messages(std::chrono::nanoseconds duration);

// The wait's time-out in whole milliseconds: the remaining whole microseconds divided by 1000, rounded
// up, kept below an infinite wait.
[[nodiscard]] std::uint32_t timeout_ms(std::chrono::nanoseconds remaining) noexcept;

}  // namespace tandrel::tray
