// The two channels between the window and a worker, and the worker's event channel.
//
// `Inbox<T>`: an unbounded first-in-first-out queue with many senders and one receiver. Sending never blocks
// and never waits; it rings the receiver's doorbell, an event shared by every inbox the receiver watches, so
// one wait covers them all. The stream ends when every sender is gone: the receiver first takes everything
// still queued. A send after the receiver has gone drops the value.
//
// `ReportQueue`: the plain thread-safe queue of reports that the window polls once per frame.
#pragma once

#include <zadazi/runtime/event.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velmora::backend {

template <typename T>
class Inbox {
  struct Shared {
    std::mutex mutex;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_gone = false;
    zadazi::runtime::Event doorbell;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) { add(); }
    Sender(const Sender& o) : shared_(o.shared_) { add(); }
    Sender(Sender&& o) noexcept : shared_(std::move(o.shared_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(shared_, o.shared_);
      return *this;
    }
    ~Sender() { release(); }

    // False (the value dropped) when the receiver has gone or this sender is empty.
    bool send(T value) const {
      if (!shared_) return false;
      {
        std::lock_guard lock(shared_->mutex);
        if (shared_->receiver_gone) return false;
        shared_->queue.push_back(std::move(value));
      }
      shared_->doorbell.notify_all();
      return true;
    }
    [[nodiscard]] explicit operator bool() const noexcept { return shared_ != nullptr; }

   private:
    void add() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      ++shared_->senders;
    }
    void release() {
      if (!shared_) return;
      {
        std::lock_guard lock(shared_->mutex);
        --shared_->senders;
      }
      shared_->doorbell.notify_all();
      shared_.reset();
    }
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      close();
      shared_ = std::move(o.shared_);
      return *this;
    }
    ~Receiver() { close(); }

    // The next value without waiting; none when the queue is empty.
    [[nodiscard]] std::optional<T> try_receive() {
      std::lock_guard lock(shared_->mutex);
      if (shared_->queue.empty()) return std::nullopt;
      std::optional<T> out(std::move(shared_->queue.front()));
      shared_->queue.pop_front();
      return out;
    }
    // Nothing queued and no sender left.
    [[nodiscard]] bool ended() const {
      std::lock_guard lock(shared_->mutex);
      return shared_->queue.empty() && shared_->senders == 0;
    }
    [[nodiscard]] std::size_t size() const {
      std::lock_guard lock(shared_->mutex);
      return shared_->queue.size();
    }
    // Listen before checking, then await the listener: a send after listen() is never missed.
    [[nodiscard]] zadazi::runtime::EventListener listen() const { return shared_->doorbell.listen(); }
    [[nodiscard]] const zadazi::runtime::Event& doorbell() const { return shared_->doorbell; }
    // Drops what is queued; later sends fail.
    void close() {
      if (!shared_) return;
      std::deque<T> dropped;
      {
        std::lock_guard lock(shared_->mutex);
        shared_->receiver_gone = true;
        dropped.swap(shared_->queue);
      }
      shared_.reset();
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  // A new inbox: its first sender and its receiver.
  [[nodiscard]] static std::pair<Sender, Receiver> make() {
    auto shared = std::make_shared<Shared>();
    return {Sender(shared), Receiver(shared)};
  }
  // A new inbox whose doorbell is `doorbell` (shared with other inboxes of the same receiver).
  [[nodiscard]] static std::pair<Sender, Receiver> make(const zadazi::runtime::Event& doorbell) {
    auto shared = std::make_shared<Shared>();
    shared->doorbell = doorbell;
    return {Sender(shared), Receiver(shared)};
  }
};

template <typename T>
class ReportQueue {
 public:
  void push(T value) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(value));
    if (queue_.size() > peak_) peak_ = queue_.size();
  }
  // Everything waiting, in order.
  [[nodiscard]] std::vector<T> take_all() {
    std::deque<T> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(queue_);
    }
    return std::vector<T>(std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
  }
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  // The most reports ever waiting at once.
  [[nodiscard]] std::size_t peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<T> queue_;
  std::size_t peak_ = 0;
};

}  // namespace velmora::backend
