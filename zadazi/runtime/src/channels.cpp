#include <zadazi/runtime/channel.h>
#include <zadazi/runtime/oneshot.h>

#include "internal/park.h"

namespace zadazi::runtime_internal {

// ---- one-shot ----

OneshotCore::~OneshotCore() = default;

bool OneshotCore::send(void* value) {
  WakeList wake;
  bool sent = false;
  {
    std::lock_guard lock(mu_);
    if (!sender_alive_) return false;
    sender_alive_ = false;
    if (receiver_alive_ && !has_value_) {
      store_value(value);
      has_value_ = true;
      sent = true;
    }
    if (Waiter* w = waiters_.head) grant(*w, true, wake);
  }
  wake.wake_all();
  return sent;
}

void OneshotCore::drop_sender() {
  WakeList wake;
  {
    std::lock_guard lock(mu_);
    if (!sender_alive_) return;
    sender_alive_ = false;
    if (Waiter* w = waiters_.head) grant(*w, true, wake);
  }
  wake.wake_all();
}

bool OneshotCore::receiver_gone() const {
  std::lock_guard lock(mu_);
  return !receiver_alive_;
}

bool OneshotCore::sender_finished() const {
  std::lock_guard lock(mu_);
  return !sender_alive_ && !has_value_;
}

void OneshotCore::drop_receiver() {
  bool had = false;
  {
    std::lock_guard lock(mu_);
    receiver_alive_ = false;
    had = std::exchange(has_value_, false);
  }
  // Nobody stores or takes once the receiver is gone.
  if (had) drop_value();
}

void OneshotCore::enqueue_locked(Waiter& w, WakeList& wake) {
  if (has_value_ || !sender_alive_) {
    grant(w, true, wake);
  } else {
    queue(waiters_, w);
  }
}

runtime::Task<bool> OneshotCore::wait() {
  {
    std::lock_guard lock(mu_);
    if (has_value_) co_return true;
    if (!sender_alive_) co_return false;
  }
  auto w = std::make_shared<Waiter>(shared_from_this());
  ParkScope scope(w);
  co_await park(w);
  std::lock_guard lock(mu_);
  co_return has_value_;
}

bool OneshotCore::take(void* out) {
  std::lock_guard lock(mu_);
  if (!has_value_) return false;
  take_value(out);
  has_value_ = false;
  return true;
}

OneshotCore::Poll OneshotCore::poll(void* out) {
  std::lock_guard lock(mu_);
  if (has_value_) {
    take_value(out);
    has_value_ = false;
    return Poll::Taken;
  }
  return sender_alive_ ? Poll::Pending : Poll::SenderGone;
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

void ChannelCore::serve_senders_locked(WakeList& wake) {
  while (Waiter* w = send_waiters_.head) {
    if (count_ >= capacity_) break;
    push_value(w->payload);
    ++count_;
    grant(*w, true, wake);
  }
}

ChannelCore::TrySend ChannelCore::try_send(void* value) {
  WakeList wake;
  {
    std::lock_guard lock(mu_);
    if (closed_) return TrySend::Closed;
    if (!send_waiters_.empty() || count_ >= capacity_) return TrySend::Full;
    push_value(value);
    ++count_;
    wake_receiver_locked(wake);
  }
  wake.wake_all();
  return TrySend::Sent;
}

runtime::Task<bool> ChannelCore::send(void* value) {
  switch (try_send(value)) {
    case TrySend::Sent:
      co_return true;
    case TrySend::Closed:
      co_return false;
    case TrySend::Full:
      break;
  }
  auto w = std::make_shared<Waiter>(shared_from_this());
  w->kind = kSend;
  w->payload = value;
  ParkScope scope(w);
  co_await park(w);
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

runtime::Task<bool> ChannelCore::receive(void* out) {
  for (;;) {
    switch (try_receive(out)) {
      case TryReceive::Item:
        co_return true;
      case TryReceive::Ended:
        co_return false;
      case TryReceive::Empty:
        break;
    }
    auto w = std::make_shared<Waiter>(shared_from_this());
    w->kind = kReceive;
    ParkScope scope(w);
    co_await park(w);
  }
}

void ChannelCore::enqueue_locked(Waiter& w, WakeList& wake) {
  if (w.kind == kSend) {
    if (closed_) {
      grant(w, false, wake);
    } else if (send_waiters_.empty() && count_ < capacity_) {
      push_value(w.payload);
      ++count_;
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
