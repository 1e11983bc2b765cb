// The framework's service threads: each has a name (kept whole for logs and crash records, cut to the
// system's limit for the OS) and a 2 MiB stack, and runs detached for as long as its service needs it.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <system_error>

namespace tandrel::thread {

inline constexpr std::size_t kStackSize = std::size_t{2} * 1024 * 1024;

// Starts `body` on a new detached thread; the system's error when the thread cannot be created.
[[nodiscard]] std::expected<void, std::error_code> spawn_detached(std::string name, std::move_only_function<void()> body);

// What a crash record calls the calling thread: its full name when it was started here, else the name the
// system holds for it; "main" for the process's first thread and "unnamed" for a thread nobody named.
[[nodiscard]] std::string current_label();

}  // namespace tandrel::thread
