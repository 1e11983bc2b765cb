#include "velmora/app/state/chat_lock_check.h"

#include <pthread.h>

namespace velmora::app {

ChatLockCheck::ChatLockCheck(Verify verify, std::function<void()> wake)
    : verify_(std::move(verify)), wake_(std::move(wake)) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "chat-lock-check");
    run();
  });
}

ChatLockCheck::~ChatLockCheck() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

bool ChatLockCheck::is_code(std::string_view text, const std::optional<std::string>& hash) {
  if (!hash) return false;
  Key key{std::string(text), *hash};
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    if (answer_ && answer_->first == key) return answer_->second;
    if (running_ != key && waiting_ != key) {
      waiting_ = std::move(key);
      queued = true;
    }
  }
  if (queued) changed_.notify_all();
  return false;
}

void ChatLockCheck::clear() {
  std::lock_guard lock(mutex_);
  waiting_.reset();
  answer_.reset();
  ++generation_;
}

std::size_t ChatLockCheck::derivations() const {
  std::lock_guard lock(mutex_);
  return derivations_;
}

void ChatLockCheck::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !waiting_ && !running_; });
}

void ChatLockCheck::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || waiting_; });
    if (stopping_) return;
    running_ = std::move(waiting_);
    waiting_.reset();
    const std::uint64_t generation = generation_;
    const Key key = *running_;
    lock.unlock();
    const bool result = verify_(key.hash, key.text);
    lock.lock();
    ++derivations_;
    running_.reset();
    if (generation == generation_) answer_ = std::make_pair(key, result);
    changed_.notify_all();
    if (wake_) {
      lock.unlock();
      wake_();
      lock.lock();
    }
  }
}

}  // namespace velmora::app
