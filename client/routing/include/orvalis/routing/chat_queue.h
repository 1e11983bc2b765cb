// The per-chat message queues: a chat's message stanzas are admitted within bounded memory (512 items per
// chat, 16 MiB per chat, 32 MiB for all chats, every stanza charged at least 1 KiB) and processed strictly
// in order by one worker per chat, while different chats run in parallel. A worker that outlives its
// connection gives the rest back for the server to redeliver.
#pragma once

#include <orvalis/persistence/flush_scope.h>
#include <zadazi/runtime/event.h>
#include <zadazi/runtime/runtime.h>
#include <zadazi/runtime/semaphore.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "orvalis/requests/notification_scope.h"
#include "orvalis/requests/received_node.h"
#include "orvalis/routing/ack_queue.h"

namespace orvalis::client {

inline constexpr std::size_t kChatQueueItems = 512;
inline constexpr std::int64_t kPerChatByteBudget = 16'777'216;
inline constexpr std::int64_t kChatByteBudget = 33'554'432;
inline constexpr int kEnqueueRetries = 4;
inline constexpr std::chrono::seconds kChatWorkerIdle{60};
inline constexpr std::chrono::milliseconds kMaxMessageDelay{20'000};

// Flush scope: the inbound queue counts what it still holds in the one scope type; an overload closes it.
using FlushScope = persistence::FlushScope;

struct QueueToken {};
using OfflineResumeTicket = std::shared_ptr<void>;

struct ChatQueueItem {
  SharedReceived stanza;
  std::shared_ptr<const QueueToken> token;
  ScopeRef scope;
  FlushScope::Hold hold;
  OfflineResumeTicket ticket;
};

struct EnqueueOutcome {
  enum class Kind : std::uint8_t { Queued, Closed, NotQueued };
  Kind kind = Kind::Queued;
  // Closed and NotQueued: the stanza comes back with what the attempt held.
  SharedReceived stanza;
  ScopeRef scope;
  OfflineResumeTicket ticket;
  std::shared_ptr<const QueueToken> token;
  FlushScope::Hold hold;

  // "sending into a closed channel", "sending into a full channel"; empty for Queued.
  [[nodiscard]] std::string_view message() const noexcept;
};

// One chat's channel: many producers, one worker.
class ChatChannel {
 public:
  [[nodiscard]] bool closed() const;
  [[nodiscard]] std::size_t size() const;
  void close();
  // Closes the channel and drops what it still held (left unacknowledged, for the server to redeliver).
  void close_and_drop();
  // The item back when full or closed.
  std::optional<ChatQueueItem> push(ChatQueueItem item, EnqueueOutcome::Kind& why);
  std::optional<ChatQueueItem> try_take();
  // Waits until an item is there, the channel is closed or the worker's idle time is up.
  zadazi::runtime::Task<void> wait_item();

  // Held by the chat's worker for its whole life.
  zadazi::runtime::AsyncMutex worker_lock;

  // Whether the caller must start the chat's worker: true for the first caller since the last worker left.
  [[nodiscard]] bool claim_worker();
  void release_worker();
  // The worker's idle clock, read by its idle watch: one timer per idle period, not one per item.
  void mark_busy(bool busy, zadazi::runtime::TimePoint now);
  // Since when the worker has been waiting; none while it processes an item.
  [[nodiscard]] std::optional<zadazi::runtime::TimePoint> idle_since() const;
  void expire_idle();
  // True when the idle time is up and no item waits; the worker's claim is released with it, so that a
  // later push starts a new worker.
  [[nodiscard]] bool take_idle_expiry();

 private:
  mutable std::mutex mutex_;
  std::deque<ChatQueueItem> items_;
  bool closed_ = false;
  bool worker_claimed_ = false;
  bool busy_ = false;
  bool idle_expired_ = false;
  zadazi::runtime::TimePoint idle_since_{};
  zadazi::runtime::Event ready_;
};

class ChatQueueHandle {
 public:
  ChatQueueHandle(std::shared_ptr<ChatChannel> channel, std::shared_ptr<ByteBudget> per_chat,
                  std::shared_ptr<ByteBudget> chat_budget, std::shared_ptr<FlushScope> flush);

  EnqueueOutcome try_enqueue(SharedReceived stanza, ScopeRef scope, OfflineResumeTicket ticket) const;
  // Up to five attempts with a yield between them; stops early once the scope is retired or the flush
  // scope closed.
  zadazi::runtime::Task<EnqueueOutcome> enqueue_with_retry(SharedReceived stanza, ScopeRef scope,
                                                           OfflineResumeTicket ticket,
                                                           zadazi::runtime::Runtime& runtime) const;

  [[nodiscard]] const std::shared_ptr<ChatChannel>& channel() const noexcept { return channel_; }
  [[nodiscard]] const std::shared_ptr<ByteBudget>& per_chat_budget() const noexcept { return per_chat_; }

 private:
  std::shared_ptr<const QueueToken> token_ = std::make_shared<const QueueToken>();
  std::shared_ptr<ChatChannel> channel_;
  std::shared_ptr<ByteBudget> per_chat_;
  std::shared_ptr<ByteBudget> chat_budget_;
  std::shared_ptr<FlushScope> flush_;
};

// What a chat's worker needs of its client.
class ChatWorkerLink {
 public:
  virtual ~ChatWorkerLink() = default;
  [[nodiscard]] virtual zadazi::runtime::Runtime& chat_runtime() = 0;
  [[nodiscard]] virtual std::uint64_t chat_current_generation() = 0;
  // The stanza dispatch, for a notification that travelled its group's queue.
  virtual zadazi::runtime::Task<void> chat_route_notification(const ChatQueueItem& item) = 0;
  // The encrypted-message entry of the receive path.
  virtual zadazi::runtime::Task<void> chat_handle_message(const ChatQueueItem& item) = 0;
};

// The worker of one chat: ends after 60 s without an item, when the channel closes, or at the first item
// that arrives after its connection was replaced (which, like the rest, is left for redelivery).
zadazi::runtime::Task<void> run_chat_message_worker(ChatWorkerLink& link, std::shared_ptr<ChatChannel> channel,
                                                    std::uint64_t generation);

}  // namespace orvalis::client
