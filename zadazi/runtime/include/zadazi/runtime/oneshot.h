// A one-shot channel: one value from one sender to one receiver. The receiver learns when the sender was
// dropped without sending (RuntimeError::SenderDropped); send() hands the value back when the receiver is
// gone, and the sender may wait for that departure (closed()). Cancelling receive() leaves the channel as
// it was: a value sent meanwhile stays for the next receive(). Dropping the receiver drops a value already
// sent.
#pragma once

#include <zadazi/runtime/cancel_token.h>
#include <zadazi/runtime/error.h>
#include <zadazi/runtime/runtime.h>
#include <zadazi/runtime/wait_owner.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

namespace zadazi::runtime_internal {

class OneshotCore : public WaitOwner {
 public:
  OneshotCore() = default;
  ~OneshotCore() override;

  // Stores *value (moving from it) unless the receiver is gone, and ends the sender's side either way;
  // false leaves *value as it was.
  bool send(void* value);
  void drop_sender();
  [[nodiscard]] bool receiver_gone() const;
  // Completes once the receiver is gone (at once if it already is).
  runtime::Task<void> receiver_closed();
  // The sender is gone and no value is waiting.
  [[nodiscard]] bool sender_finished() const;
  void drop_receiver();
  // True once a value is there, false once the sender is gone without one.
  runtime::Task<bool> wait();
  // Moves the value into *out (a std::optional<T>*); false when there is none.
  bool take(void* out);
  enum class Poll { Taken, Pending, SenderGone };
  // take() and sender_finished() in one step.
  Poll poll(void* out);

 protected:
  virtual void store_value(void* value) = 0;
  virtual void take_value(void* out) = 0;
  // Moves the stored value back into *value (the sender's, moved from by store_value).
  virtual void restore_value(void* value) = 0;
  virtual void drop_value() = 0;

 private:
  // One side each: the sender stores the value before it publishes kValue, the receiver touches it only
  // after it saw kValue (or set kReceiverGone first), so the value itself needs no lock. The mutex only
  // guards the queue of parked receivers; kWaiter tells the sender that it has to look there.
  static constexpr std::uint8_t kValue = 1;
  static constexpr std::uint8_t kSenderDone = 2;
  static constexpr std::uint8_t kReceiverGone = 4;
  static constexpr std::uint8_t kWaiter = 8;
  // Someone waits for the receiver's departure: dropping the receiver cancels `closed_`.
  static constexpr std::uint8_t kClosedWatch = 16;

  void enqueue_locked(Waiter& w, WakeList& wake) override;
  void wake_waiter();
  std::atomic<std::uint8_t> state_{0};
  WaitList waiters_;
  std::optional<runtime::CancelToken> closed_;  // under the mutex; made by the first receiver_closed()
};

template <typename T>
class OneshotState final : public OneshotCore {
 public:
  ~OneshotState() override = default;

 private:
  void store_value(void* value) override { value_.emplace(std::move(*static_cast<T*>(value))); }
  void take_value(void* out) override {
    static_cast<std::optional<T>*>(out)->emplace(std::move(*value_));
    value_.reset();
  }
  void restore_value(void* value) override {
    T* back = static_cast<T*>(value);
    std::destroy_at(back);
    std::construct_at(back, std::move(*value_));
    value_.reset();
  }
  void drop_value() override { value_.reset(); }
  std::optional<T> value_;
};

}  // namespace zadazi::runtime_internal

namespace zadazi::runtime {

template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<runtime_internal::OneshotState<T>> core) : core_(std::move(core)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~OneshotSender() { reset(); }

  // Sends the value; hands it back when the receiver is gone. The sender is spent either way.
  std::expected<void, T> send(T value) {
    auto core = std::move(core_);
    if (!core) return std::unexpected(std::move(value));
    if (!core->send(&value)) return std::unexpected(std::move(value));
    return {};
  }
  [[nodiscard]] bool is_closed() const { return !core_ || core_->receiver_gone(); }
  // Completes once the receiver is gone; at once when it already is or this sender is spent. Cancellable.
  Task<void> closed() const {
    auto core = core_;
    if (core) co_await core->receiver_closed();
  }

 private:
  void reset() {
    if (core_) core_->drop_sender();
    core_.reset();
  }
  std::shared_ptr<runtime_internal::OneshotState<T>> core_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<runtime_internal::OneshotState<T>> core) : core_(std::move(core)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~OneshotReceiver() { reset(); }

  // The value, or SenderDropped when the sender went away without one (also after the value was taken).
  Task<std::expected<T, RuntimeError>> receive() {
    auto core = core_;
    if (core) {
      std::optional<T> out;
      auto now = core->poll(&out);
      // Only a value still to come needs the wait (a coroutine of its own).
      if (now == runtime_internal::OneshotCore::Poll::Pending && co_await core->wait() && core->take(&out))
        now = runtime_internal::OneshotCore::Poll::Taken;
      if (now == runtime_internal::OneshotCore::Poll::Taken) co_return std::move(*out);
    }
    co_return std::unexpected(RuntimeError::SenderDropped);
  }
  // Without waiting: the value, nothing yet (std::nullopt), or SenderDropped.
  std::optional<std::expected<T, RuntimeError>> try_receive() {
    if (!core_) return std::unexpected(RuntimeError::SenderDropped);
    std::optional<T> out;
    switch (core_->poll(&out)) {
      case runtime_internal::OneshotCore::Poll::Taken:
        return std::move(*out);
      case runtime_internal::OneshotCore::Poll::SenderGone:
        return std::unexpected(RuntimeError::SenderDropped);
      case runtime_internal::OneshotCore::Poll::Pending:
        break;
    }
    return std::nullopt;
  }

 private:
  void reset() {
    if (core_) core_->drop_receiver();
    core_.reset();
  }
  std::shared_ptr<runtime_internal::OneshotState<T>> core_;
};

template <typename T>
[[nodiscard]] std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto core = std::make_shared<runtime_internal::OneshotState<T>>();
  OneshotSender<T> tx(core);
  return {std::move(tx), OneshotReceiver<T>(std::move(core))};
}

}  // namespace zadazi::runtime
