// Getting the Signal cache's changes into the store from the client's paths: a flush now, the coalesced
// flush of message paths (at most one background flush per connection, retried with back-off, never
// losing a request), the commit after a Signal operation, and commit-then-send. The client's state that
// these read (connection, shutdown, the inbound drain) comes through a small host interface.
#pragma once

#include <zadazi/runtime/runtime.h>
#include <zadazi/runtime/semaphore.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvalis/persistence/signal_adapter.h"

namespace orvalis::persistence {

inline constexpr std::string_view kSignalFlushLogTarget = "orvalis::signal_flush";
inline constexpr std::string_view kClientAdaptersLogTarget = "orvalis::client::adapters";
inline constexpr zadazi::runtime::Duration kFirstFlushDelay = std::chrono::milliseconds(25);
inline constexpr zadazi::runtime::Duration kMaxFlushDelay = std::chrono::seconds(5);

// What the flusher needs of the client.
class SignalFlushHost {
 public:
  virtual ~SignalFlushHost() = default;
  [[nodiscard]] virtual std::uint64_t connection_generation() const = 0;
  [[nodiscard]] virtual bool closing() const = 0;
  [[nodiscard]] virtual bool inbound_drain_active() const = 0;
  // The end-of-drain commit of the inbound batch (its rows with the Signal cache); true when it committed.
  [[nodiscard]] virtual zadazi::runtime::Task<bool> end_drain() = 0;
  // A newly created session or sender-key record is not yet written.
  [[nodiscard]] virtual bool has_fresh_changes() const = 0;
};

struct SignalFlushError {
  enum class Kind : std::uint8_t { Storage, DrainCommitFailed, DrainShuttingDown };
  Kind kind = Kind::Storage;
  std::string message;

  friend bool operator==(const SignalFlushError&, const SignalFlushError&) = default;
};

// The texts of the two drain failures; the client's maintenance error shows the same ones.
[[nodiscard]] std::string_view drain_commit_failed_text() noexcept;
[[nodiscard]] std::string_view drain_shutting_down_text() noexcept;

template <typename T>
using FlushResult = std::expected<T, SignalFlushError>;

// A duration as the logs show it: "25ms", "1.6s", "5s".
[[nodiscard]] std::string debug_duration(zadazi::runtime::Duration d);

class SignalFlusher : public std::enable_shared_from_this<SignalFlusher> {
 public:
  // `runtime` must outlive the flusher; the host is held weakly, as tasks hold the client.
  [[nodiscard]] static std::shared_ptr<SignalFlusher> create(std::shared_ptr<const SignalContext> context,
                                                             zadazi::runtime::Runtime& runtime,
                                                             std::weak_ptr<SignalFlushHost> host);

  // Flushes now; a failure reads "Failed to flush signal cache: " and the store's text.
  [[nodiscard]] zadazi::runtime::Task<FlushResult<void>> flush_signal_cache();
  // The flush of message paths: during an inbound drain the drain's commit batch writes the cache instead.
  [[nodiscard]] zadazi::runtime::Task<FlushResult<void>> flush_signal_cache_coalesced();
  // After a Signal operation: true when fresh records were flushed at once, false when a coalesced flush
  // was requested.
  [[nodiscard]] zadazi::runtime::Task<FlushResult<bool>> commit_signal_cache();
  // Starts the coalesced task for connection `generation` unless one is scheduled (then it flushes once more).
  void request_signal_flush(std::uint64_t generation);
  // Flushes and only logs a failure, naming the caller's context and an optional second text.
  [[nodiscard]] zadazi::runtime::Task<void> flush_signal_cache_logged(std::string context,
                                                                      std::optional<std::string> detail = std::nullopt);

  // Commits the cache, then sends; nothing is sent when the commit failed. `send` answers a failure text.
  using Send = std::function<zadazi::runtime::Task<std::expected<void, std::string>>()>;
  struct CommitThenSendError {
    enum class Kind : std::uint8_t { Commit, Send };
    Kind kind = Kind::Commit;
    std::string message;
  };
  [[nodiscard]] zadazi::runtime::Task<std::expected<void, CommitThenSendError>> commit_then_send(Send send);

  // Bits 2 and up: the generation; bit 0: a task is scheduled; bit 1: requested again meanwhile.
  [[nodiscard]] std::uint64_t flush_state() const noexcept { return state_.load(); }

 private:
  SignalFlusher(std::shared_ptr<const SignalContext> context, zadazi::runtime::Runtime& runtime,
                std::weak_ptr<SignalFlushHost> host);
  static zadazi::runtime::Task<void> coalesced_task(std::weak_ptr<SignalFlusher> self, std::uint64_t generation,
                                                    zadazi::runtime::Runtime& runtime);

  std::shared_ptr<const SignalContext> context_;
  zadazi::runtime::Runtime& runtime_;
  std::weak_ptr<SignalFlushHost> host_;
  std::atomic<std::uint64_t> state_{0};
  zadazi::runtime::AsyncMutex flush_lock_;
};

}  // namespace orvalis::persistence
