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
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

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

  // *value is moved from only when the result is Sent / true.
  TrySend try_send(void* value);
  runtime::Task<bool> send(void* value);
  // *out is a std::optional<T>*.
  TryReceive try_receive(void* out);
  runtime::Task<bool> receive(void* out);

 protected:
  virtual void push_value(void* value) = 0;
  virtual void pop_value(void* out) = 0;
  virtual void clear_values() = 0;

 private:
  void enqueue_locked(Waiter& w, WakeList& wake) override;
  bool revoke(Waiter& w) override;
  void serve_senders_locked(WakeList& wake);
  void wake_receiver_locked(WakeList& wake);
  const std::size_t capacity_;
  std::size_t count_ = 0;
  std::size_t senders_ = 0;
  bool closed_ = false;
  bool receiver_alive_ = true;
  WaitList send_waiters_;
  WaitList receive_waiters_;
};

template <typename T>
class ChannelState final : public ChannelCore {
 public:
  using ChannelCore::ChannelCore;
  ~ChannelState() override = default;

 private:
  void push_value(void* value) override { items_.push_back(std::move(*static_cast<T*>(value))); }
  void pop_value(void* out) override {
    static_cast<std::optional<T>*>(out)->emplace(std::move(items_.front()));
    items_.pop_front();
  }
  void clear_values() override { std::deque<T>().swap(items_); }
  std::deque<T> items_;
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
    if (core && co_await core->send(&value)) co_return std::expected<void, RuntimeError>{};
    co_return std::unexpected(RuntimeError::ChannelClosed);
  }
  // Queues without waiting. The value is moved from only on success (ChannelFull / ChannelClosed keep it).
  std::expected<void, RuntimeError> try_send(T&& value) {
    if (!core_) return std::unexpected(RuntimeError::ChannelClosed);
    switch (core_->try_send(&value)) {
      case runtime_internal::ChannelCore::TrySend::Sent:
        return {};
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
    if (core) co_await core->receive(&out);
    co_return out;
  }
  // The next item if one is queued now.
  std::optional<T> try_receive() {
    std::optional<T> out;
    if (core_) core_->try_receive(&out);
    return out;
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
