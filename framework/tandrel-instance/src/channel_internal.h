#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace tandrel::instance_internal {

inline constexpr std::string_view kLockName = "instance.lock";
inline constexpr std::string_view kKeyName = "instance.key";
inline constexpr std::string_view kSocketName = "instance.sock";
// Both sides read at most this much of one exchange.
inline constexpr std::size_t kMaxExchange = 16384;

// "{prefix less one trailing colon}!declined".
[[nodiscard]] std::string declined_answer(std::string_view prefix);
// Receive and send time-outs of a socket; at least one millisecond.
[[nodiscard]] bool set_timeouts(int fd, std::chrono::microseconds t) noexcept;
[[nodiscard]] std::error_code last_error() noexcept;

}  // namespace tandrel::instance_internal
