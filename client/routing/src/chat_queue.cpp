#include "orvalis/routing/chat_queue.h"

#include <zadazi/runtime/timeout.h>

#include <limits>
#include <utility>

#include "platform/log/log.h"
#include "zadazi/binary/decoder.h"
#include "zadazi/binary/encoder.h"

namespace orvalis::client {

using zadazi::runtime::Task;
using Kind = EnqueueOutcome::Kind;

std::string_view EnqueueOutcome::message() const noexcept {
  switch (kind) {
    case Kind::Closed:
      return "sending into a closed channel";
    case Kind::NotQueued:
      return "sending into a full channel";
    case Kind::Queued:
      break;
  }
  return {};
}

bool ChatChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t ChatChannel::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

void ChatChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

void ChatChannel::close_and_drop() {
  std::deque<ChatQueueItem> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(items_);
  }
  // Released outside the lock: each item gives back its budgets and its hold on the flush scope.
  dropped.clear();
  ready_.notify_all();
}

std::optional<ChatQueueItem> ChatChannel::push(ChatQueueItem item, Kind& why) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      why = Kind::Closed;
      return item;
    }
    if (items_.size() >= kChatQueueItems) {
      why = Kind::NotQueued;
      return item;
    }
    items_.push_back(std::move(item));
  }
  why = Kind::Queued;
  ready_.notify_all();
  return std::nullopt;
}

std::optional<ChatQueueItem> ChatChannel::try_take() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  auto item = std::move(items_.front());
  items_.pop_front();
  return item;
}

Task<void> ChatChannel::wait_item() {
  for (;;) {
    auto listener = ready_.listen();
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty() || closed_ || idle_expired_) co_return;
    }
    co_await listener.wait();
  }
}

bool ChatChannel::claim_worker() {
  std::lock_guard lock(mutex_);
  return !std::exchange(worker_claimed_, true);
}

void ChatChannel::release_worker() {
  std::lock_guard lock(mutex_);
  worker_claimed_ = false;
}

void ChatChannel::mark_busy(bool busy, zadazi::runtime::TimePoint now) {
  std::lock_guard lock(mutex_);
  busy_ = busy;
  if (busy) idle_expired_ = false;
  idle_since_ = now;
}

std::optional<zadazi::runtime::TimePoint> ChatChannel::idle_since() const {
  std::lock_guard lock(mutex_);
  if (busy_) return std::nullopt;
  return idle_since_;
}

void ChatChannel::expire_idle() {
  {
    std::lock_guard lock(mutex_);
    idle_expired_ = true;
  }
  ready_.notify_all();
}

bool ChatChannel::take_idle_expiry() {
  std::lock_guard lock(mutex_);
  if (!idle_expired_ || !items_.empty()) return false;
  idle_expired_ = false;
  worker_claimed_ = false;
  return true;
}

namespace {

// A stanza's charge on both budgets (and the queue's token), given back when the last reference to the
// queued stanza is gone.
struct BudgetCharge {
  BudgetCharge(std::shared_ptr<ByteBudget> chat, std::shared_ptr<ByteBudget> per_chat, std::int64_t n,
               std::shared_ptr<const QueueToken> t)
      : chat_budget(std::move(chat)), per_chat_budget(std::move(per_chat)), charge(n), token(std::move(t)) {}
  BudgetCharge(const BudgetCharge&) = delete;
  BudgetCharge& operator=(const BudgetCharge&) = delete;
  ~BudgetCharge() {
    chat_budget->give(charge);
    per_chat_budget->give(charge);
  }
  std::shared_ptr<ByteBudget> chat_budget;
  std::shared_ptr<ByteBudget> per_chat_budget;
  std::int64_t charge;
  std::shared_ptr<const QueueToken> token;
};

// A private copy of a received frame, which the stanza decoded from it borrows.
struct ChargedFrame {
  template <class... Charge>
  explicit ChargedFrame(std::vector<std::uint8_t> b, Charge&&... c)
      : bytes(std::move(b)), charge(std::forward<Charge>(c)...) {}
  std::vector<std::uint8_t> bytes;
  BudgetCharge charge;
};

// A stanza made in memory, queued as it is.
struct ChargedNode {
  template <class... Charge>
  explicit ChargedNode(SharedReceived s, Charge&&... c) : stanza(std::move(s)), charge(std::forward<Charge>(c)...) {}
  SharedReceived stanza;
  BudgetCharge charge;
};

// What a node made in memory would take on the wire.
std::size_t node_size(const zadazi::binary::Node& node) {
  std::size_t total = 0;
  zadazi::binary::node_size_plan(node, total);
  return total;
}

EnqueueOutcome refused(Kind kind, SharedReceived stanza, ScopeRef scope, OfflineResumeTicket ticket,
                       std::shared_ptr<const QueueToken> token, FlushScope::Hold hold = {}) {
  return EnqueueOutcome{kind,           std::move(stanza), std::move(scope), std::move(ticket), std::move(token),
                        std::move(hold)};
}

}  // namespace

ChatQueueHandle::ChatQueueHandle(std::shared_ptr<ChatChannel> channel, std::shared_ptr<ByteBudget> per_chat,
                                 std::shared_ptr<ByteBudget> chat_budget, std::shared_ptr<FlushScope> flush)
    : channel_(std::move(channel)),
      per_chat_(std::move(per_chat)),
      chat_budget_(std::move(chat_budget)),
      flush_(std::move(flush)) {}

EnqueueOutcome ChatQueueHandle::try_enqueue(SharedReceived stanza, ScopeRef scope, OfflineResumeTicket ticket) const {
  // The cheap refusals come before any copy or decode.
  if (channel_->closed()) return refused(Kind::Closed, std::move(stanza), std::move(scope), std::move(ticket), token_);
  if (channel_->size() >= kChatQueueItems)
    return refused(Kind::NotQueued, std::move(stanza), std::move(scope), std::move(ticket), token_);
  auto hold = flush_->try_hold();
  if (!hold) return refused(Kind::NotQueued, std::move(stanza), std::move(scope), std::move(ticket), token_);
  const bool in_memory = stanza->frame.empty();
  const auto n = static_cast<std::int64_t>(charge_of(in_memory ? node_size(stanza->node) : stanza->frame.size()));
  if (!chat_budget_->try_take(n))
    return refused(Kind::NotQueued, std::move(stanza), std::move(scope), std::move(ticket), token_);
  if (!per_chat_->try_take(n)) {
    chat_budget_->give(n);
    return refused(Kind::NotQueued, std::move(stanza), std::move(scope), std::move(ticket), token_);
  }
  SharedReceived copy;
  if (in_memory) {
    // Made in memory: its node is queued as it is, and the charge lives as long as the queued stanza.
    auto held = std::make_shared<ChargedNode>(stanza, chat_budget_, per_chat_, n, token_);
    const ReceivedNode* node = held->stanza.get();
    copy = SharedReceived(std::move(held), node);
  } else {
    auto charged = std::make_shared<ChargedFrame>(std::vector<std::uint8_t>(stanza->frame.begin(), stanza->frame.end()),
                                                  chat_budget_, per_chat_, n, token_);
    auto decoded = zadazi::binary::unmarshal_node(charged->bytes);
    if (!decoded) {
      charged.reset();
      return refused(Kind::NotQueued, std::move(stanza), std::move(scope), std::move(ticket), token_);
    }
    const auto* data = charged->bytes.data();
    const auto size = charged->bytes.size();
    copy = std::make_shared<const ReceivedNode>(
        ReceivedNode{decoded->to_owned(), zadazi::base::Bytes::with_owner(std::move(charged), data, size)});
  }
  Kind why = Kind::Queued;
  auto back = channel_->push(ChatQueueItem{std::move(copy), token_, scope, std::move(*hold), ticket}, why);
  if (back) return refused(why, std::move(stanza), std::move(scope), std::move(ticket), token_, std::move(back->hold));
  stanza.reset();
  return EnqueueOutcome{Kind::Queued, {}, {}, {}, {}, {}};
}

Task<EnqueueOutcome> ChatQueueHandle::enqueue_with_retry(SharedReceived stanza, ScopeRef scope,
                                                         OfflineResumeTicket ticket,
                                                         zadazi::runtime::Runtime& runtime) const {
  int retries = kEnqueueRetries;
  for (;;) {
    auto outcome = try_enqueue(std::move(stanza), std::move(scope), std::move(ticket));
    if (outcome.kind != Kind::NotQueued) co_return outcome;
    if (retries == 0 || scope_retired(outcome.scope) || flush_->closed()) co_return outcome;
    co_await runtime.yield_now();
    if (scope_retired(outcome.scope) || flush_->closed()) co_return outcome;
    --retries;
    stanza = std::move(outcome.stanza);
    scope = std::move(outcome.scope);
    ticket = std::move(outcome.ticket);
  }
}

namespace {

// Ends the worker once it has waited kChatWorkerIdle without an item. It sleeps for the rest of the idle
// time and looks again, so a busy chat costs one wake-up per idle period instead of a timer per item.
Task<void> watch_idle(zadazi::runtime::Runtime& runtime, std::weak_ptr<ChatChannel> weak,
                      std::shared_ptr<const std::atomic<bool>> worker_gone) {
  zadazi::runtime::Duration wait = kChatWorkerIdle;
  for (;;) {
    co_await runtime.sleep(wait);
    auto channel = weak.lock();
    if (!channel || worker_gone->load(std::memory_order_acquire)) co_return;
    const auto since = channel->idle_since();
    if (!since) {
      wait = kChatWorkerIdle;  // busy: idle time counts from the end of the item
      continue;
    }
    const auto idle = runtime.now() - *since;
    if (idle >= kChatWorkerIdle) {
      channel->expire_idle();
      co_return;
    }
    wait = kChatWorkerIdle - idle;
  }
}

struct WorkerExit {
  std::shared_ptr<ChatChannel> channel;
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
  ~WorkerExit() {
    gone->store(true, std::memory_order_release);
    channel->release_worker();
  }
};

}  // namespace

Task<void> run_chat_message_worker(ChatWorkerLink& link, std::shared_ptr<ChatChannel> channel,
                                   std::uint64_t generation) {
  // One worker per chat: a second one waits here until the first has gone.
  auto guard = co_await channel->worker_lock.lock();
  auto& runtime = link.chat_runtime();
  WorkerExit exit{channel};
  channel->mark_busy(false, runtime.now());
  runtime.spawn_detached(watch_idle(runtime, channel, exit.gone));
  for (;;) {
    auto item = channel->try_take();
    if (!item) {
      if (channel->closed() || channel->take_idle_expiry()) co_return;
      co_await channel->wait_item();
      continue;
    }
    channel->mark_busy(true, runtime.now());
    if (link.chat_current_generation() != generation) {
      platform::log::debug("MessageQueue", "Stale worker exiting; remaining messages will be redelivered by server");
      co_return;
    }
    const auto started = runtime.now();
    if (item->stanza->node.tag.view() == "notification") {
      if (!scope_retired(item->scope)) co_await link.chat_route_notification(*item);
    } else if (link.chat_current_generation() != generation) {
      platform::log::debug("orvalis::message::receive",
                           "Connection torn down before classification; leaving the stanza for redelivery");
    } else {
      co_await link.chat_handle_message(*item);
    }
    const auto elapsed = runtime.now() - started;
    channel->mark_busy(false, runtime.now());
    if (elapsed > kMaxMessageDelay) {
      platform::log::warn("MessageQueue", "Message processing took {:.1f}s (MAX_MESSAGE_DELAY is {}s)",
                          std::chrono::duration<double>(elapsed).count(),
                          std::chrono::duration_cast<std::chrono::seconds>(kMaxMessageDelay).count());
    }
  }
}

}  // namespace orvalis::client
