// The follow-up tasks of one connection (receipts, acknowledgements): admitted while the scope is open,
// counted while they run; a closer stops admission and waits a bounded time for the running ones, so that
// acknowledgements already promised reach the server before the socket goes away.
#pragma once

#include <zadazi/runtime/event.h>
#include <zadazi/runtime/runtime.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace orvalis::persistence {

enum class SettleOutcome : std::uint8_t { Settled, TimedOut };

class FlushScope : public std::enable_shared_from_this<FlushScope> {
 public:
  [[nodiscard]] static std::shared_ptr<FlushScope> create() { return std::shared_ptr<FlushScope>(new FlushScope()); }

  // Runs `task` as a tracked task unless the scope is closed (then it is dropped unstarted). True if admitted.
  bool spawn_tracked(zadazi::runtime::Runtime& runtime, zadazi::runtime::Task<void> task);
  // No task is admitted afterwards; running ones go on.
  void close() noexcept { state_.fetch_or(1); }
  [[nodiscard]] bool closed() const noexcept { return (state_.load() & 1) != 0; }
  [[nodiscard]] std::uint64_t running() const noexcept { return state_.load() / 2; }

  // Settled once no tracked task runs (closed or not); timed out, with a warning, after `timeout`.
  [[nodiscard]] zadazi::runtime::Task<SettleOutcome> wait_settled(zadazi::runtime::Runtime& runtime,
                                                                  zadazi::runtime::Duration timeout);

 private:
  FlushScope() = default;
  void finish() noexcept;
  static zadazi::runtime::Task<void> tracked(std::shared_ptr<FlushScope> scope, zadazi::runtime::Task<void> task);

  // 2 × running tasks, plus bit 0 = closed.
  std::atomic<std::uint64_t> state_{0};
  zadazi::runtime::Event settled_;
};

}  // namespace orvalis::persistence
