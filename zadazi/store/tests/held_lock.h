// Holds a lock on another thread until destroyed, so that fast paths can be shown not to wait for it.
#pragma once

#include <future>
#include <thread>

namespace zadazi::store::testing {

template <typename Lock>
class HeldLock {
 public:
  explicit HeldLock(Lock& lock) {
    std::promise<void> locked;
    auto locked_future = locked.get_future();
    thread_ = std::thread([&lock, &locked, release = release_.get_future()]() mutable {
      lock.lock();
      locked.set_value();
      release.wait();
      lock.unlock();
    });
    locked_future.wait();
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() {
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::thread thread_;
};

}  // namespace zadazi::store::testing
