#include <gtest/gtest.h>
#include <zadazi/runtime/asio_runtime.h>
#include <zadazi/runtime/channel.h>
#include <zadazi/runtime/oneshot.h>
#include <zadazi/runtime/semaphore.h>
#include <zadazi/runtime/test_runtime.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace zadazi::runtime {
namespace {

// Locks, appends `id` to `order`, waits for `release` (if given), then unlocks.
Task<void> lock_and_log(AsyncMutex& m, int id, std::vector<int>& order, OneshotReceiver<int>* release = nullptr) {
  auto guard = co_await m.lock();
  order.push_back(id);
  if (release != nullptr) (void)co_await release->receive();
}

TEST(AsyncMutexTest, WaitersAreServedInArrivalOrder) {
  TestRuntime rt;
  AsyncMutex m;
  std::vector<int> order;
  auto [tx, rx] = make_oneshot<int>();
  rt.spawn_detached(lock_and_log(m, 0, order, &rx));
  rt.run_until_idle();
  for (int id = 1; id <= 5; ++id) rt.spawn_detached(lock_and_log(m, id, order));
  rt.run_until_idle();
  EXPECT_EQ(m.queued(), 5u);
  EXPECT_FALSE(m.try_lock()) << "try_lock must not jump the queue";
  (void)tx.send(1);
  rt.run_until_idle();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutexTest, TryLockTakesAFreeMutexOnly) {
  AsyncMutex m;
  auto first = m.try_lock();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->owns_lock());
  EXPECT_FALSE(m.try_lock());
  first->unlock();
  EXPECT_FALSE(m.is_locked());
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutexTest, CancelledQueuedWaiterLeavesNoTrace) {
  TestRuntime rt;
  AsyncMutex m;
  std::vector<int> order;
  auto [tx, rx] = make_oneshot<int>();
  rt.spawn_detached(lock_and_log(m, 0, order, &rx));
  rt.run_until_idle();
  auto b = rt.spawn(lock_and_log(m, 1, order));
  rt.spawn_detached(lock_and_log(m, 2, order));
  rt.run_until_idle();
  ASSERT_EQ(m.queued(), 2u);
  b.abort();
  rt.run_until_idle();
  EXPECT_EQ(m.queued(), 1u);
  EXPECT_TRUE(b.finished());
  (void)tx.send(1);
  rt.run_until_idle();
  EXPECT_EQ(order, (std::vector<int>{0, 2}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutexTest, WaiterCancelledAfterItsGrantHandsTheLockOn) {
  TestRuntime rt;
  AsyncMutex m;
  std::vector<int> order;
  auto [tx, rx] = make_oneshot<int>();
  rt.spawn_detached(lock_and_log(m, 0, order, &rx));
  rt.run_until_idle();
  auto b = rt.spawn(lock_and_log(m, 1, order));
  rt.spawn_detached(lock_and_log(m, 2, order));
  rt.run_until_idle();
  // The holder resumes first and grants the lock to 1, whose cancellation is already queued on its strand
  // ahead of the grant's delivery.
  (void)tx.send(1);
  b.abort();
  rt.run_until_idle();
  EXPECT_EQ(order, (std::vector<int>{0, 2}));
  EXPECT_FALSE(m.is_locked());
  EXPECT_EQ(m.queued(), 0u);
}

TEST(AsyncMutexTest, HolderCancelledWhileHoldingReleasesTheLock) {
  TestRuntime rt;
  AsyncMutex m;
  std::vector<int> order;
  auto [tx, rx] = make_oneshot<int>();
  auto a = rt.spawn(lock_and_log(m, 0, order, &rx));
  rt.spawn_detached(lock_and_log(m, 1, order));
  rt.run_until_idle();
  a.abort();
  rt.run_until_idle();
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutexTest, RuntimeShutdownUnwindsHoldersAndWaiters) {
  AsyncMutex m;  // outlives the runtime
  std::vector<int> order;
  auto [tx, rx] = make_oneshot<int>();
  {
    TestRuntime rt;
    rt.spawn_detached(lock_and_log(m, 0, order, &rx));
    for (int id = 1; id <= 3; ++id) rt.spawn_detached(lock_and_log(m, id, order));
    rt.run_until_idle();
    ASSERT_EQ(m.queued(), 3u);
  }
  EXPECT_EQ(order, (std::vector<int>{0}));
  EXPECT_FALSE(m.is_locked());
  EXPECT_EQ(m.queued(), 0u);
}

Task<void> count_under_lock(AsyncMutex& m, Runtime& rt, int rounds, long& counter, Sender<int> done) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await m.lock();
    const long seen = counter;
    if (i % 7 == 0) co_await rt.yield_now();  // let the other thread contend while we hold it
    counter = seen + 1;
  }
  (void)co_await done.send(1);
}

Task<int> collect(Receiver<int>& rx, int n) {
  int got = 0;
  while (got < n && co_await rx.receive()) ++got;
  co_return got;
}

TEST(AsyncMutexTest, ExcludesUnderContentionOnTwoThreads) {
  auto rt = AsioRuntime::start();
  ASSERT_TRUE(rt.has_value());
  AsyncMutex m;
  long counter = 0;
  constexpr int kTasks = 8;
  constexpr int kRounds = 500;
  auto [tx, rx] = make_channel<int>(kTasks);
  for (int t = 0; t < kTasks; ++t) (*rt)->spawn_detached(count_under_lock(m, **rt, kRounds, counter, tx));
  tx = Sender<int>();
  EXPECT_EQ((*rt)->block_on(collect(rx, kTasks)), kTasks);
  auto last = (*rt)->block_on(m.lock());
  EXPECT_EQ(counter, long{kTasks} * kRounds);
}

Task<void> lock_and_report(AsyncMutex& m, int id, Sender<int> out) {
  auto guard = co_await m.lock();
  (void)co_await out.send(id);
}

TEST(AsyncMutexTest, FifoUnderContentionOnTwoThreads) {
  auto rt = AsioRuntime::start();
  ASSERT_TRUE(rt.has_value());
  AsyncMutex m;
  auto holder = m.try_lock();
  ASSERT_TRUE(holder);
  constexpr int kWaiters = 16;
  auto [tx, rx] = make_channel<int>(kWaiters);
  for (int id = 0; id < kWaiters; ++id) {
    (*rt)->spawn_detached(lock_and_report(m, id, tx));
    // Wait until this one is queued before the next one starts.
    while (m.queued() != static_cast<std::size_t>(id + 1)) std::this_thread::yield();
  }
  tx = Sender<int>();
  holder->unlock();
  std::vector<int> order;
  auto drain = [](Receiver<int>& r, std::vector<int>& out) -> Task<void> {
    while (auto v = co_await r.receive()) out.push_back(*v);
  };
  ASSERT_TRUE((*rt)->block_on(drain(rx, order)));
  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

// ---- read-write lock ----

Task<void> read_and_log(AsyncRwLock& l, int id, std::vector<int>& order, OneshotReceiver<int>* release = nullptr) {
  auto guard = co_await l.read();
  order.push_back(id);
  if (release != nullptr) (void)co_await release->receive();
}

Task<void> write_and_log(AsyncRwLock& l, int id, std::vector<int>& order, OneshotReceiver<int>* release = nullptr) {
  auto guard = co_await l.write();
  order.push_back(id);
  if (release != nullptr) (void)co_await release->receive();
}

TEST(AsyncRwLockTest, ReadersShareAndAQueuedWriterHoldsBackLaterReaders) {
  TestRuntime rt;
  AsyncRwLock l;
  std::vector<int> order;
  auto [tx1, rx1] = make_oneshot<int>();
  auto [tx2, rx2] = make_oneshot<int>();
  auto [txw, rxw] = make_oneshot<int>();
  rt.spawn_detached(read_and_log(l, 1, order, &rx1));
  rt.spawn_detached(read_and_log(l, 2, order, &rx2));
  rt.run_until_idle();
  EXPECT_EQ(order, (std::vector<int>{1, 2})) << "two readers hold the lock together";
  rt.spawn_detached(write_and_log(l, 10, order, &rxw));
  rt.spawn_detached(read_and_log(l, 3, order));
  rt.spawn_detached(read_and_log(l, 4, order));
  rt.run_until_idle();
  EXPECT_EQ(l.queued(), 3u);
  EXPECT_FALSE(l.try_read()) << "a reader must not pass a queued writer";
  (void)tx1.send(1);
  rt.run_until_idle();
  EXPECT_EQ(order.size(), 2u);
  (void)tx2.send(1);
  rt.run_until_idle();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 10}));
  (void)txw.send(1);
  rt.run_until_idle();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 10, 3, 4}));
  EXPECT_TRUE(l.try_write());
}

TEST(AsyncRwLockTest, CancelledQueuedWriterLetsTheReadersBehindItIn) {
  TestRuntime rt;
  AsyncRwLock l;
  std::vector<int> order;
  auto [tx, rx] = make_oneshot<int>();
  rt.spawn_detached(read_and_log(l, 1, order, &rx));
  rt.run_until_idle();
  auto writer = rt.spawn(write_and_log(l, 10, order));
  rt.spawn_detached(read_and_log(l, 2, order));
  rt.run_until_idle();
  EXPECT_EQ(order, (std::vector<int>{1}));
  writer.abort();
  rt.run_until_idle();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  (void)tx.send(1);
  rt.run_until_idle();
  EXPECT_TRUE(l.try_write());
}

Task<void> rw_worker(AsyncRwLock& l, Runtime& rt, int id, int rounds, long& value, long& readers_seen_bad,
                     Sender<int> done) {
  for (int i = 0; i < rounds; ++i) {
    if ((i + id) % 4 == 0) {
      auto g = co_await l.write();
      const long v = value;
      co_await rt.yield_now();
      value = v + 1;
    } else {
      auto g = co_await l.read();
      const long v = value;
      co_await rt.yield_now();
      if (value != v) ++readers_seen_bad;  // a writer got in while we read
    }
  }
  (void)co_await done.send(id);
}

TEST(AsyncRwLockTest, WritersExcludeEveryoneUnderContentionOnTwoThreads) {
  auto rt = AsioRuntime::start();
  ASSERT_TRUE(rt.has_value());
  AsyncRwLock l;
  long value = 0;
  long bad = 0;
  constexpr int kTasks = 6;
  constexpr int kRounds = 400;
  auto [tx, rx] = make_channel<int>(kTasks);
  for (int t = 0; t < kTasks; ++t) (*rt)->spawn_detached(rw_worker(l, **rt, t, kRounds, value, bad, tx));
  tx = Sender<int>();
  EXPECT_EQ((*rt)->block_on(collect(rx, kTasks)), kTasks);
  auto g = (*rt)->block_on(l.write());
  EXPECT_EQ(value, long{kTasks} * kRounds / 4);
  EXPECT_EQ(bad, 0);
}

Task<void> rw_and_stamp(AsyncRwLock& l, bool writer, int id, std::atomic<int>& clock, std::vector<int>& stamps,
                        Sender<int> done) {
  if (writer) {
    auto g = co_await l.write();
    stamps[id] = clock.fetch_add(1);
  } else {
    auto g = co_await l.read();
    stamps[id] = clock.fetch_add(1);
  }
  (void)co_await done.send(id);
}

TEST(AsyncRwLockTest, FifoPhasesUnderContentionOnTwoThreads) {
  auto rt = AsioRuntime::start();
  ASSERT_TRUE(rt.has_value());
  AsyncRwLock l;
  auto holder = l.try_write();
  ASSERT_TRUE(holder);
  // Queue order: readers 0 and 1, writer 2, readers 3 and 4, writer 5.
  const bool writers[] = {false, false, true, false, false, true};
  constexpr int kCount = 6;
  std::atomic<int> clock{0};
  std::vector<int> stamps(kCount, -1);
  auto [tx, rx] = make_channel<int>(kCount);
  for (int id = 0; id < kCount; ++id) {
    (*rt)->spawn_detached(rw_and_stamp(l, writers[id], id, clock, stamps, tx));
    while (l.queued() != static_cast<std::size_t>(id + 1)) std::this_thread::yield();
  }
  tx = Sender<int>();
  holder->unlock();
  EXPECT_EQ((*rt)->block_on(collect(rx, kCount)), kCount);
  EXPECT_LT(std::max(stamps[0], stamps[1]), stamps[2]);
  EXPECT_GT(std::min(stamps[3], stamps[4]), stamps[2]);
  EXPECT_GT(stamps[5], std::max(stamps[3], stamps[4]));
}

// ---- semaphore ----

Task<void> acquire_and_log(AsyncSemaphore& s, std::size_t n, int id, std::vector<int>& order,
                           std::vector<SemaphorePermit>& keep) {
  auto p = co_await s.acquire(n);
  if (!p) {
    order.push_back(-id);
    co_return;
  }
  order.push_back(id);
  keep.push_back(std::move(*p));
}

TEST(AsyncSemaphoreTest, LargeRequestAtTheHeadHoldsBackSmallOnes) {
  TestRuntime rt;
  AsyncSemaphore s(3);
  std::vector<int> order;
  std::vector<SemaphorePermit> keep;
  auto held = s.try_acquire(2);
  ASSERT_TRUE(held);
  rt.spawn_detached(acquire_and_log(s, 3, 1, order, keep));
  rt.spawn_detached(acquire_and_log(s, 1, 2, order, keep));
  rt.run_until_idle();
  EXPECT_TRUE(order.empty()) << "one permit is free, but the head wants three";
  EXPECT_FALSE(s.try_acquire(1));
  held->release();
  rt.run_until_idle();
  EXPECT_EQ(order, (std::vector<int>{1}));
  keep.clear();
  rt.run_until_idle();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

Task<void> take_all(AsyncSemaphore& s, bool& got) {
  auto p = co_await s.acquire_all();
  got = p.has_value() && p->count() == s.total();
}

TEST(AsyncSemaphoreTest, AcquireAllWaitsForEveryPermit) {
  TestRuntime rt;
  AsyncSemaphore s(4);
  auto a = s.try_acquire(1);
  auto b = s.try_acquire(2);
  bool got = false;
  rt.spawn_detached(take_all(s, got));
  rt.run_until_idle();
  EXPECT_FALSE(got);
  a->release();
  rt.run_until_idle();
  EXPECT_FALSE(got);
  b->release();
  rt.run_until_idle();
  EXPECT_TRUE(got);
  EXPECT_EQ(s.available(), 4u);
}

Task<void> hold_until(AsyncSemaphore& s, std::size_t n, OneshotReceiver<int>& release) {
  auto p = co_await s.acquire(n);
  (void)co_await release.receive();
}

TEST(AsyncSemaphoreTest, AcquireAllCancelledAfterItsGrantHandsThePermitsOn) {
  TestRuntime rt;
  AsyncSemaphore s(2);
  std::vector<int> order;
  std::vector<SemaphorePermit> keep;
  auto [tx, rx] = make_oneshot<int>();
  rt.spawn_detached(hold_until(s, 1, rx));
  rt.run_until_idle();
  bool got_all = false;
  auto all = rt.spawn(take_all(s, got_all));
  rt.spawn_detached(acquire_and_log(s, 1, 7, order, keep));
  rt.run_until_idle();
  ASSERT_EQ(s.queued(), 2u);
  (void)tx.send(1);  // the holder lets go and grants everything to acquire_all ...
  all.abort();       // ... whose cancellation is already on its way
  rt.run_until_idle();
  EXPECT_FALSE(got_all);
  EXPECT_EQ(order, (std::vector<int>{7}));
  keep.clear();
  EXPECT_EQ(s.available(), 2u);
  EXPECT_EQ(s.queued(), 0u);
}

TEST(AsyncSemaphoreTest, AcquireAllCountsPermitsForgottenOrAddedWhileItWaits) {
  TestRuntime rt;
  AsyncSemaphore s(2);
  auto held = s.try_acquire(1);
  bool got_all = false;
  rt.spawn_detached(take_all(s, got_all));
  rt.run_until_idle();
  ASSERT_EQ(s.queued(), 1u);
  held->forget();  // one permit left in all, and it is free
  rt.run_until_idle();
  EXPECT_TRUE(got_all) << "a forgotten permit must not keep acquire_all waiting";

  AsyncSemaphore t(1);
  auto first = t.try_acquire(1);
  got_all = false;
  rt.spawn_detached(take_all(t, got_all));
  rt.run_until_idle();
  t.add_permits(1);
  rt.run_until_idle();
  EXPECT_FALSE(got_all) << "the added permit is free, the first is still held";
  first->release();
  rt.run_until_idle();
  EXPECT_TRUE(got_all);
  EXPECT_EQ(t.available(), 2u);
}

TEST(AsyncSemaphoreTest, CloseFailsWaitersAndLaterAcquires) {
  TestRuntime rt;
  AsyncSemaphore s(1);
  std::vector<int> order;
  std::vector<SemaphorePermit> keep;
  auto held = s.try_acquire(1);
  rt.spawn_detached(acquire_and_log(s, 1, 1, order, keep));
  rt.run_until_idle();
  s.close();
  rt.run_until_idle();
  rt.spawn_detached(acquire_and_log(s, 1, 2, order, keep));
  rt.run_until_idle();
  EXPECT_EQ(order, (std::vector<int>{-1, -2}));
  EXPECT_TRUE(s.is_closed());
}

Task<void> close_when_told(AsyncSemaphore& s, OneshotReceiver<int>& told) {
  (void)co_await told.receive();
  s.close();
}

TEST(AsyncSemaphoreTest, WaiterCancelledAfterCloseFailedItCreatesNoPermits) {
  TestRuntime rt;
  AsyncSemaphore s(1);
  std::vector<int> order;
  std::vector<SemaphorePermit> keep;
  auto held = s.try_acquire(1);
  auto [tx, rx] = make_oneshot<int>();
  rt.spawn_detached(close_when_told(s, rx));
  rt.run_until_idle();
  auto waiter = rt.spawn(acquire_and_log(s, 1, 1, order, keep));
  rt.run_until_idle();
  ASSERT_EQ(s.queued(), 1u);
  (void)tx.send(1);  // the closer fails the queued waiter ...
  waiter.abort();    // ... whose cancellation is already on its way
  rt.run_until_idle();
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(s.available(), 0u) << "a failed grant took no permits, so its cancellation returns none";
  held->release();
  EXPECT_EQ(s.available(), 1u);
}

TEST(AsyncSemaphoreTest, ForgottenPermitsLeaveTheTotal) {
  AsyncSemaphore s(3);
  auto p = s.try_acquire(2);
  p->forget();
  EXPECT_EQ(s.total(), 1u);
  EXPECT_EQ(s.available(), 1u);
  s.add_permits(2);
  EXPECT_EQ(s.total(), 3u);
  EXPECT_EQ(s.available(), 3u);
}

}  // namespace
}  // namespace zadazi::runtime
