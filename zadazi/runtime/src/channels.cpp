#include <zadazi/runtime/channel.h>
#include <zadazi/runtime/oneshot.h>

#include <array>
#include <cstddef>

#include "internal/park.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ZADAZI_SHELF_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ZADAZI_SHELF_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define ZADAZI_SHELF_POISON(p, n) ((void)(p), (void)(n))
#define ZADAZI_SHELF_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace zadazi::runtime_internal {

// ---- block shelf ----

namespace {

constexpr std::size_t kShelfGrain = 64;
constexpr std::size_t kShelfClasses = 6;  // blocks up to 384 bytes
constexpr std::size_t kShelfDepth = 256;  // per class and thread

struct FreeBlock {
  FreeBlock* next;
};

struct Shelf {
  std::array<FreeBlock*, kShelfClasses> heads{};
  std::array<std::size_t, kShelfClasses> counts{};
  ~Shelf();
};

// Trivially destructible, so still readable while (and after) the thread's shelf is destroyed.
thread_local Shelf* t_shelf = nullptr;
thread_local bool t_shelf_gone = false;

Shelf::~Shelf() {
  t_shelf = nullptr;
  t_shelf_gone = true;
  for (std::size_t c = 0; c < kShelfClasses; ++c) {
    while (FreeBlock* b = heads[c]) {
      ZADAZI_SHELF_UNPOISON(b, (c + 1) * kShelfGrain);
      heads[c] = b->next;
      ::operator delete(b, (c + 1) * kShelfGrain);
    }
  }
}

Shelf* shelf() {
  if (t_shelf) return t_shelf;
  if (t_shelf_gone) return nullptr;
  thread_local Shelf owned;
  t_shelf = &owned;
  return t_shelf;
}

}  // namespace

void* take_block(std::size_t size) {
  const std::size_t c = (size + kShelfGrain - 1) / kShelfGrain - 1;
  if (size == 0 || c >= kShelfClasses) return ::operator new(size);
  Shelf* s = shelf();
  if (s && s->heads[c]) {
    FreeBlock* b = s->heads[c];
    ZADAZI_SHELF_UNPOISON(b, (c + 1) * kShelfGrain);
    s->heads[c] = b->next;
    --s->counts[c];
    return b;
  }
  // Whole classes, so that any block of a class fits any request of it.
  return ::operator new((c + 1) * kShelfGrain);
}

void give_block(void* block, std::size_t size) noexcept {
  const std::size_t c = (size + kShelfGrain - 1) / kShelfGrain - 1;
  if (size == 0 || c >= kShelfClasses) return ::operator delete(block, size);
  Shelf* s = shelf();
  if (!s || s->counts[c] >= kShelfDepth) return ::operator delete(block, (c + 1) * kShelfGrain);
  auto* b = static_cast<FreeBlock*>(block);
  b->next = s->heads[c];
  s->heads[c] = b;
  ++s->counts[c];
  // A use after release shows up under the address sanitizer as it would without the shelf.
  ZADAZI_SHELF_POISON(b, (c + 1) * kShelfGrain);
}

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

runtime::Task<bool> ChannelCore::send_when_room(void* value) {
  // enqueue_locked looks again under the lock: room made meanwhile is taken at once.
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
