#include <zadazi/runtime/channel.h>
#include <zadazi/runtime/oneshot.h>

#include "internal/park.h"

namespace zadazi::runtime_internal {

// ---- one-shot ----

OneshotCore::~OneshotCore() = default;

void OneshotCore::wake_waiter() {
  WakeList wake;
  {
    std::lock_guard lock(mu_);
    if (Waiter* w = waiters_.head) grant(*w, true, wake);
  }
  wake.wake_all();
}

bool OneshotCore::send(void* value) {
  const std::uint8_t seen = state_.load(std::memory_order_acquire);
  if (seen & kSenderDone) return false;
  if (seen & kReceiverGone) {
    drop_sender();
    return false;
  }
  store_value(value);
  const std::uint8_t before = state_.fetch_or(kValue | kSenderDone, std::memory_order_acq_rel);
  bool sent = true;
  if (before & kReceiverGone) {
    // The receiver left between the look and the store without seeing the value: it goes back.
    state_.fetch_and(static_cast<std::uint8_t>(~kValue), std::memory_order_relaxed);
    restore_value(value);
    sent = false;
  }
  if (before & kWaiter) wake_waiter();
  return sent;
}

void OneshotCore::drop_sender() {
  const std::uint8_t before = state_.fetch_or(kSenderDone, std::memory_order_acq_rel);
  if ((before & kSenderDone) == 0 && (before & kWaiter)) wake_waiter();
}

bool OneshotCore::receiver_gone() const { return state_.load(std::memory_order_acquire) & kReceiverGone; }

bool OneshotCore::sender_finished() const {
  const std::uint8_t s = state_.load(std::memory_order_acquire);
  return (s & kSenderDone) && !(s & kValue);
}

void OneshotCore::drop_receiver() {
  const std::uint8_t before = state_.fetch_or(kReceiverGone, std::memory_order_acq_rel);
  // A value published before this is ours to drop; a store racing with it is taken back by the sender.
  if ((before & kReceiverGone) == 0 && (before & kValue)) {
    state_.fetch_and(static_cast<std::uint8_t>(~kValue), std::memory_order_relaxed);
    drop_value();
  }
  // A watcher that announced itself after this saw kReceiverGone and did not wait.
  if ((before & kReceiverGone) == 0 && (before & kClosedWatch)) {
    std::optional<runtime::CancelToken> closed;
    {
      std::lock_guard lock(mu_);
      closed = closed_;
    }
    if (closed) closed->cancel();
  }
}

runtime::Task<void> OneshotCore::receiver_closed() {
  std::optional<runtime::CancelToken> closed;
  {
    std::lock_guard lock(mu_);
    if (!closed_) closed_.emplace();
    closed = closed_;
    state_.fetch_or(kClosedWatch, std::memory_order_acq_rel);
  }
  if (receiver_gone()) co_return;
  co_await closed->cancelled();
}

void OneshotCore::enqueue_locked(Waiter& w, WakeList& wake) {
  // Announcing the waiter and looking at the state in one step: a send either comes before (and is
  // seen here) or after (and sees kWaiter, then takes the mutex this queueing holds).
  const std::uint8_t before = state_.fetch_or(kWaiter, std::memory_order_acq_rel);
  if (before & (kValue | kSenderDone)) {
    grant(w, true, wake);
  } else {
    queue(waiters_, w);
  }
}

runtime::Task<bool> OneshotCore::wait() {
  const std::uint8_t s = state_.load(std::memory_order_acquire);
  if (s & kValue) co_return true;
  if (s & kSenderDone) co_return false;
  auto w = std::make_shared<Waiter>(shared_from_this());
  ParkScope scope(w);
  co_await park(w);
  co_return (state_.load(std::memory_order_acquire) & kValue) != 0;
}

bool OneshotCore::take(void* out) {
  if ((state_.load(std::memory_order_acquire) & kValue) == 0) return false;
  take_value(out);
  state_.fetch_and(static_cast<std::uint8_t>(~kValue), std::memory_order_relaxed);
  return true;
}

OneshotCore::Poll OneshotCore::poll(void* out) {
  const std::uint8_t s = state_.load(std::memory_order_acquire);
  if (s & kValue) {
    take_value(out);
    state_.fetch_and(static_cast<std::uint8_t>(~kValue), std::memory_order_relaxed);
    return Poll::Taken;
  }
  return (s & kSenderDone) ? Poll::SenderGone : Poll::Pending;
}

// ---- bounded channel ----

namespace {
constexpr int kSend = 0;
constexpr int kReceive = 1;
}  // namespace

ChannelCore::~ChannelCore() = default;

void ChannelCore::add_sender() {
  std::lock_guard lock(mu_);
  ++senders_;
}

void ChannelCore::drop_sender() {
  WakeList wake;
  {
    std::lock_guard lock(mu_);
    if (--senders_ == 0) {
      while (Waiter* w = receive_waiters_.head) grant(*w, true, wake);
    }
  }
  wake.wake_all();
}

void ChannelCore::close() {
  WakeList wake;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    while (Waiter* w = send_waiters_.head) grant(*w, false, wake);
    while (Waiter* w = receive_waiters_.head) grant(*w, true, wake);
  }
  wake.wake_all();
}

void ChannelCore::drop_receiver() {
  WakeList wake;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    receiver_alive_ = false;
    count_ = 0;
    while (Waiter* w = send_waiters_.head) grant(*w, false, wake);
  }
  wake.wake_all();
  // Nothing is pushed once the receiver is gone, so the items can go outside the lock.
  clear_values();
}

bool ChannelCore::is_closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t ChannelCore::size() const {
  std::lock_guard lock(mu_);
  return count_;
}

bool ChannelCore::ended() const {
  std::lock_guard lock(mu_);
  return count_ == 0 && (closed_ || senders_ == 0);
}

void ChannelCore::wake_receiver_locked(WakeList& wake) {
  if (Waiter* w = receive_waiters_.head) grant(*w, true, wake);
}

std::uint64_t ChannelCore::push_locked(void* value) {
  push_value(value);
  ++count_;
  return queued_++;
}

void ChannelCore::serve_senders_locked(WakeList& wake) {
  while (Waiter* w = send_waiters_.head) {
    if (count_ >= capacity_) break;
    w->tag = static_cast<std::int64_t>(push_locked(w->payload));
    grant(*w, true, wake);
  }
}

ChannelCore::TrySend ChannelCore::try_send(void* value, std::uint64_t* seq) {
  WakeList wake;
  {
    std::lock_guard lock(mu_);
    if (closed_) return TrySend::Closed;
    if (!send_waiters_.empty() || count_ >= capacity_) return TrySend::Full;
    const std::uint64_t n = push_locked(value);
    if (seq) *seq = n;
    wake_receiver_locked(wake);
  }
  wake.wake_all();
  return TrySend::Sent;
}

runtime::Task<bool> ChannelCore::send_when_room(void* value, std::uint64_t* seq) {
  // enqueue_locked looks again under the lock: room made meanwhile is taken at once.
  auto w = std::make_shared<Waiter>(shared_from_this());
  w->kind = kSend;
  w->payload = value;
  ParkScope scope(w);
  co_await park(w);
  if (w->ok && seq) *seq = static_cast<std::uint64_t>(w->tag);
  co_return w->ok;
}

ChannelCore::TryReceive ChannelCore::try_receive(void* out) {
  WakeList wake;
  TryReceive result = TryReceive::Empty;
  {
    std::lock_guard lock(mu_);
    if (count_ > 0) {
      pop_value(out);
      --count_;
      serve_senders_locked(wake);
      // Another receiver may be waiting behind this one.
      if (count_ > 0) wake_receiver_locked(wake);
      result = TryReceive::Item;
    } else if (closed_ || senders_ == 0) {
      result = TryReceive::Ended;
    }
  }
  wake.wake_all();
  return result;
}

std::size_t ChannelCore::try_receive_many(void* sink, std::size_t max) {
  WakeList wake;
  std::size_t n = 0;
  {
    std::lock_guard lock(mu_);
    while (n < max && count_ > 0) {
      pop_value_to(sink);
      --count_;
      ++n;
      // Senders waiting for room get it as it is made, as with one item at a time.
      serve_senders_locked(wake);
    }
    if (n > 0 && count_ > 0) wake_receiver_locked(wake);
  }
  wake.wake_all();
  return n;
}

runtime::Task<bool> ChannelCore::receive_when_ready(void* out) {
  for (;;) {
    {
      auto w = std::make_shared<Waiter>(shared_from_this());
      w->kind = kReceive;
      ParkScope scope(w);
      co_await park(w);
    }
    switch (try_receive(out)) {
      case TryReceive::Item:
        co_return true;
      case TryReceive::Ended:
        co_return false;
      case TryReceive::Empty:
        break;
    }
  }
}

void ChannelCore::enqueue_locked(Waiter& w, WakeList& wake) {
  if (w.kind == kSend) {
    if (closed_) {
      grant(w, false, wake);
    } else if (send_waiters_.empty() && count_ < capacity_) {
      w.tag = static_cast<std::int64_t>(push_locked(w.payload));
      grant(w, true, wake);
      wake_receiver_locked(wake);
    } else {
      queue(send_waiters_, w);
    }
    return;
  }
  if (count_ > 0 || closed_ || senders_ == 0) {
    grant(w, true, wake);
  } else {
    queue(receive_waiters_, w);
  }
}

bool ChannelCore::revoke(Waiter& w) {
  // A granted send already queued its value: it stands.
  if (w.kind == kSend) return false;
  // A receiver woken but cancelled passes the wake-up on.
  WakeList wake;
  {
    std::lock_guard lock(mu_);
    if (count_ > 0 || closed_ || senders_ == 0) {
      if (Waiter* next = receive_waiters_.head) grant(*next, true, wake);
    }
  }
  wake.wake_all();
  return true;
}

}  // namespace zadazi::runtime_internal
