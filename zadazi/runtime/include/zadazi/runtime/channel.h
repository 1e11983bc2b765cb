// A bounded multi-producer channel. Senders are copied freely; the receiver is one object.
//
// - send() waits for room; waiting senders are served in arrival order, and try_send() never jumps them.
// - The stream ends when every sender is gone (or the receiver closed it): receive() first hands out
//   everything still queued, in order, and only then reports the end (std::nullopt).
// - When the receiver is dropped, queued items are dropped and every send fails with ChannelClosed.
// Cancellation: a send cancelled while waiting leaves no trace and its value is not sent; once it was
// granted room its value is in the queue (the send happened). A cancelled receive() takes nothing: the
// items stay queued for the next receive().
#pragma once

#include <zadazi/runtime/error.h>
#include <zadazi/runtime/runtime.h>
#include <zadazi/runtime/wait_owner.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace zadazi::runtime_internal {

class ChannelCore : public WaitOwner {
 public:
  explicit ChannelCore(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  ~ChannelCore() override;

  enum class TrySend { Sent, Full, Closed };
  enum class TryReceive { Item, Empty, Ended };

  void add_sender();
  void drop_sender();
  void close();
  void drop_receiver();
  [[nodiscard]] bool is_closed() const;
  [[nodiscard]] std::size_t size() const;
  // Nothing queued and no sender left (or closed).
  [[nodiscard]] bool ended() const;

  // *value is moved from only when the result is Sent / true. *seq (if given) receives the item's number.
  TrySend try_send(void* value, std::uint64_t* seq = nullptr);
  // After try_send found the channel full: waits for room, then queues. False when closed.
  runtime::Task<bool> send_when_room(void* value, std::uint64_t* seq = nullptr);
  // *out is a std::optional<T>*.
  TryReceive try_receive(void* out);
  // Moves up to `max` queued items, in order, to the end of *sink (a std::vector<T>*) under one lock.
  std::size_t try_receive_many(void* sink, std::size_t max);
  // After try_receive found the channel empty: waits for an item or the end. False at the end.
  runtime::Task<bool> receive_when_ready(void* out);

 protected:
  virtual void push_value(void* value) = 0;
  virtual void pop_value(void* out) = 0;
  virtual void pop_value_to(void* sink) = 0;
  virtual void clear_values() = 0;

 private:
  void enqueue_locked(Waiter& w, WakeList& wake) override;
  bool revoke(Waiter& w) override;
  void serve_senders_locked(WakeList& wake);
  void wake_receiver_locked(WakeList& wake);
  // Queues the value and numbers it; under the mutex.
  std::uint64_t push_locked(void* value);
  const std::size_t capacity_;
  std::size_t count_ = 0;
  std::uint64_t queued_ = 0;  // items ever queued: the next item's number
  std::size_t senders_ = 0;
  bool closed_ = false;
  bool receiver_alive_ = true;
  WaitList send_waiters_;
  WaitList receive_waiters_;
};

// The queue behind a channel: a ring whose slots are reused, so a steady stream allocates nothing. It
// grows by doubling and lets a large ring go once it has drained.
template <typename T>
class ItemRing {
 public:
  ItemRing() = default;
  ItemRing(const ItemRing&) = delete;
  ItemRing& operator=(const ItemRing&) = delete;
  ~ItemRing() { clear(); }

  void push_back(T&& value) {
    if (count_ == capacity_) grow();
    std::construct_at(slot((head_ + count_) & (capacity_ - 1)), std::move(value));
    ++count_;
  }
  // Moves the first item into *out; the ring must not be empty.
  void pop_front(std::optional<T>& out) {
    T* first = slot(head_);
    out.emplace(std::move(*first));
    drop_front(first);
  }
  // Moves the first item to the end of *out; the ring must not be empty.
  template <typename Sink>
  void pop_front_to(Sink& out) {
    T* first = slot(head_);
    out.push_back(std::move(*first));
    drop_front(first);
  }
  void clear() noexcept {
    for (std::size_t i = 0; i < count_; ++i) std::destroy_at(slot((head_ + i) & (capacity_ - 1)));
    ::operator delete(slots_, std::align_val_t{alignof(T)});
    slots_ = nullptr;
    capacity_ = head_ = count_ = 0;
  }

 private:
  static constexpr std::size_t kKeptCapacity = 256;
  T* slot(std::size_t i) noexcept { return slots_ + i; }
  void drop_front(T* first) noexcept {
    std::destroy_at(first);
    head_ = (head_ + 1) & (capacity_ - 1);
    if (--count_ == 0 && capacity_ > kKeptCapacity) clear();
  }
  void grow() {
    const std::size_t capacity = capacity_ == 0 ? 8 : capacity_ * 2;
    T* fresh = static_cast<T*>(::operator new(capacity * sizeof(T), std::align_val_t{alignof(T)}));
    for (std::size_t i = 0; i < count_; ++i) {
      T* from = slot((head_ + i) & (capacity_ - 1));
      std::construct_at(fresh + i, std::move(*from));
      std::destroy_at(from);
    }
    ::operator delete(slots_, std::align_val_t{alignof(T)});
    slots_ = fresh;
    capacity_ = capacity;
    head_ = 0;
  }
  T* slots_ = nullptr;
  std::size_t capacity_ = 0;  // a power of two (or 0)
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

template <typename T>
class ChannelState final : public ChannelCore {
 public:
  using ChannelCore::ChannelCore;
  ~ChannelState() override = default;

 private:
  void push_value(void* value) override { items_.push_back(std::move(*static_cast<T*>(value))); }
  void pop_value(void* out) override { items_.pop_front(*static_cast<std::optional<T>*>(out)); }
  void pop_value_to(void* sink) override { items_.pop_front_to(*static_cast<std::vector<T>*>(sink)); }
  void clear_values() override { items_.clear(); }
  ItemRing<T> items_;
};

}  // namespace zadazi::runtime_internal

namespace zadazi::runtime {

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<runtime_internal::ChannelState<T>> core) : core_(std::move(core)) {
    if (core_) core_->add_sender();
  }
  Sender(const Sender& other) : Sender(other.core_) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(const Sender& other) { return *this = Sender(other); }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  // Waits for room, then queues the value; ChannelClosed when the receiver is gone or closed it.
  Task<std::expected<void, RuntimeError>> send(T value) {
    auto core = core_;
    if (core) {
      // Room in the queue needs no wait (and no coroutine below this one).
      switch (core->try_send(&value)) {
        case runtime_internal::ChannelCore::TrySend::Sent:
          co_return std::expected<void, RuntimeError>{};
        case runtime_internal::ChannelCore::TrySend::Full:
          if (co_await core->send_when_room(&value)) co_return std::expected<void, RuntimeError>{};
          break;
        case runtime_internal::ChannelCore::TrySend::Closed:
          break;
      }
    }
    co_return std::unexpected(RuntimeError::ChannelClosed);
  }
  // Queues without waiting. The value is moved from only on success (ChannelFull / ChannelClosed keep it).
  std::expected<void, RuntimeError> try_send(T&& value) {
    auto sent = try_send_numbered(std::move(value));
    if (!sent) return std::unexpected(sent.error());
    return {};
  }
  // As send / try_send, giving the item's number: items are numbered from 0 in the order they were
  // queued (the order receive hands them out), across every sender of the channel.
  Task<std::expected<std::uint64_t, RuntimeError>> send_numbered(T value) {
    auto core = core_;
    std::uint64_t seq = 0;
    if (core) {
      switch (core->try_send(&value, &seq)) {
        case runtime_internal::ChannelCore::TrySend::Sent:
          co_return seq;
        case runtime_internal::ChannelCore::TrySend::Full:
          if (co_await core->send_when_room(&value, &seq)) co_return seq;
          break;
        case runtime_internal::ChannelCore::TrySend::Closed:
          break;
      }
    }
    co_return std::unexpected(RuntimeError::ChannelClosed);
  }
  std::expected<std::uint64_t, RuntimeError> try_send_numbered(T&& value) {
    if (!core_) return std::unexpected(RuntimeError::ChannelClosed);
    std::uint64_t seq = 0;
    switch (core_->try_send(&value, &seq)) {
      case runtime_internal::ChannelCore::TrySend::Sent:
        return seq;
      case runtime_internal::ChannelCore::TrySend::Full:
        return std::unexpected(RuntimeError::ChannelFull);
      case runtime_internal::ChannelCore::TrySend::Closed:
        break;
    }
    return std::unexpected(RuntimeError::ChannelClosed);
  }
  [[nodiscard]] bool is_closed() const { return !core_ || core_->is_closed(); }

 private:
  void reset() {
    if (core_) core_->drop_sender();
    core_.reset();
  }
  std::shared_ptr<runtime_internal::ChannelState<T>> core_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<runtime_internal::ChannelState<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // The next item; std::nullopt once the stream has ended and everything queued was handed out.
  Task<std::optional<T>> receive() {
    std::optional<T> out;
    auto core = core_;
    if (core && core->try_receive(&out) == runtime_internal::ChannelCore::TryReceive::Empty)
      co_await core->receive_when_ready(&out);
    co_return out;
  }
  // The next item if one is queued now.
  std::optional<T> try_receive() {
    std::optional<T> out;
    if (core_) core_->try_receive(&out);
    return out;
  }
  // Up to `max` items queued now, appended in order to `out`; how many. Cheaper than one at a time.
  std::size_t try_receive_many(std::vector<T>& out, std::size_t max) {
    return core_ ? core_->try_receive_many(&out, max) : 0;
  }
  // True when the stream has ended and nothing is queued.
  [[nodiscard]] bool ended() const { return !core_ || core_->ended(); }
  // Refuses further sends; what is queued can still be received.
  void close() {
    if (core_) core_->close();
  }
  [[nodiscard]] std::size_t size() const { return core_ ? core_->size() : 0; }

 private:
  void reset() {
    if (core_) core_->drop_receiver();
    core_.reset();
  }
  std::shared_ptr<runtime_internal::ChannelState<T>> core_;
};

template <typename T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto core = std::make_shared<runtime_internal::ChannelState<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(std::move(core))};
}

}  // namespace zadazi::runtime
