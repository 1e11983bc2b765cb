// The follow-up tasks of one connection (receipts, acknowledgements): admitted while the scope is open,
// counted while they run; a closer stops admission and waits a bounded time for the running ones, so that
// acknowledgements already promised reach the server before the socket goes away. The inbound queue counts
// its queued stanzas in a scope of its own, so that a drain can wait until they were processed or dropped.
#pragma once

#include <zadazi/runtime/event.h>
#include <zadazi/runtime/runtime.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace orvalis::persistence {

enum class SettleOutcome : std::uint8_t { Settled, TimedOut };

// Always owned by a shared handle: a hold keeps its scope alive.
class FlushScope : public std::enable_shared_from_this<FlushScope> {
 public:
  // One unit of the scope (a tracked task, a queued stanza), given back when dropped or released.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept = default;
    Hold& operator=(Hold&& o) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }
    [[nodiscard]] bool held() const noexcept { return scope_ != nullptr; }
    void release() noexcept;

   private:
    friend class FlushScope;
    explicit Hold(std::shared_ptr<FlushScope> scope) noexcept : scope_(std::move(scope)) {}
    std::shared_ptr<FlushScope> scope_;
  };

  FlushScope() = default;
  [[nodiscard]] static std::shared_ptr<FlushScope> create() { return std::make_shared<FlushScope>(); }

  // A unit, unless the scope is closed or the count would overflow; never waits.
  [[nodiscard]] std::optional<Hold> try_hold();
  // Runs `task` as a tracked task unless the scope is closed (then it is dropped unstarted). True if admitted.
  bool spawn_tracked(zadazi::runtime::Runtime& runtime, zadazi::runtime::Task<void> task);
  // No unit is admitted afterwards; running ones go on.
  void close() noexcept { state_.fetch_or(1); }
  // Admits units again. A connection's scope is never reopened (the next connection gets a new one); the
  // inbound queue's is, by the connect step after an overload closed it.
  void reopen() noexcept { state_.fetch_and(~std::uint64_t{1}); }
  [[nodiscard]] bool closed() const noexcept { return (state_.load() & 1) != 0; }
  [[nodiscard]] std::uint64_t running() const noexcept { return state_.load() / 2; }

  // Settled once no unit is held (closed or not); timed out, with a warning, after `timeout`.
  [[nodiscard]] zadazi::runtime::Task<SettleOutcome> wait_settled(zadazi::runtime::Runtime& runtime,
                                                                  zadazi::runtime::Duration timeout);

 private:
  void finish() noexcept;
  static zadazi::runtime::Task<void> tracked(Hold hold, zadazi::runtime::Task<void> task);

  // 2 × units held, plus bit 0 = closed.
  std::atomic<std::uint64_t> state_{0};
  zadazi::runtime::Event settled_;
};

}  // namespace orvalis::persistence
