// Named threads with a 2 MiB stack, for every long-lived thread of the system. The full name stays in the
// API (name(), current_thread_name()); only the operating system sees it cut to its limit (15 bytes on
// Linux). The destructor joins.
#pragma once

#include <zadazi/runtime/error.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zadazi::runtime {

inline constexpr std::size_t kThreadStackSize = std::size_t{2} * 1024 * 1024;

class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&& other) noexcept;
  ~NamedThread();

  [[nodiscard]] static std::expected<NamedThread, RuntimeError> spawn(std::string name,
                                                                      std::move_only_function<void()> body,
                                                                      std::size_t stack_size = kThreadStackSize);
  [[nodiscard]] bool joinable() const noexcept;
  void join();
  [[nodiscard]] const std::string& name() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The full name given to NamedThread::spawn on this thread; empty on threads not made by it.
[[nodiscard]] const std::string& current_thread_name() noexcept;
// The name as the operating system holds it for this thread.
[[nodiscard]] std::string os_thread_name();
// The name cut at a character boundary to fit the operating system's limit.
[[nodiscard]] std::string os_visible_name(std::string_view name);

}  // namespace zadazi::runtime
