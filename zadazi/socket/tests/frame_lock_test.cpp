#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/frame_lock.h"

namespace zadazi::socket {
namespace {

TEST(FrameLockTest, ExcludesOtherThreadsUnderContention) {
  FrameLock lock;
  uint64_t plain = 0;  // not atomic: only the lock keeps increments from being lost
  constexpr int kThreads = 4;
  constexpr int kRounds = 50000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard guard(lock);
        const uint64_t v = plain;
        if (i % 64 == 0) std::this_thread::yield();  // holds the lock across a yield: others must sleep
        plain = v + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(plain, uint64_t{kThreads} * kRounds);
}

TEST(FrameLockTest, WaiterSleepsUntilReleaseAndThenTakesIt) {
  FrameLock lock;
  lock.lock();
  EXPECT_FALSE(lock.try_lock());
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    lock.lock();
    taken.store(true);
    lock.unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(taken.load());
  lock.unlock();
  waiter.join();  // a release that forgot the sleeper would hang here
  EXPECT_TRUE(taken.load());
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
}  // namespace zadazi::socket
