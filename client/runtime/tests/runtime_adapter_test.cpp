#include "orvalis/runtime_impl/runtime_adapter.h"

#include <gtest/gtest.h>
#include <zadazi/runtime/asio_runtime.h>
#include <zadazi/runtime/blocking.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace orvalis::runtime_impl {
namespace {

namespace rt = zadazi::runtime;
using namespace std::chrono_literals;

std::shared_ptr<rt::AsioRuntime> start_runtime(std::size_t workers) {
  auto r = rt::AsioRuntime::start({.worker_threads = workers, .blocking_threads = 1});
  EXPECT_TRUE(r.has_value());
  return *r;
}

template <class P>
bool eventually(P done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

// On one worker thread: while `looper` runs its loop of yields, does a second task get a turn?
rt::Task<void> loop_with_yields(rt::Runtime& runtime, const std::atomic<bool>& other_ran, bool& saw_other) {
  for (int i = 0; i < 200; ++i) {
    co_await runtime.yield_now();
    if (other_ran.load()) saw_other = true;
  }
}

// A new task may start inline on the spawning thread; its first real wait queues it behind the spawner.
// Coroutine parameters live in the frame (a lambda's captures would not outlive the lambda).
rt::Task<void> set_after_a_wait(rt::Runtime& runtime, std::atomic<bool>& flag) {
  co_await runtime.sleep(0ms);
  flag = true;
}

TEST(RuntimeAdapterTest, YieldNowGoesStraightOn) {
  auto base = start_runtime(1);
  auto adapter = make_runtime_adapter(base);
  for (bool through_adapter : {true, false}) {
    SCOPED_TRACE(through_adapter ? "adapter" : "underlying runtime");
    rt::Runtime& runtime = through_adapter ? *adapter : *base;
    std::atomic<bool> other_ran{false};
    bool saw_other = false;
    bool finished = base->block_on([&]() -> rt::Task<void> {
      runtime.spawn_detached(set_after_a_wait(*base, other_ran));
      co_await loop_with_yields(runtime, other_ran, saw_other);
    }());
    EXPECT_TRUE(finished);
    // The underlying runtime hands the turn over, so the other task runs during the loop; the adapter never.
    EXPECT_EQ(saw_other, !through_adapter);
    EXPECT_TRUE(eventually([&] { return other_ran.load(); }));
  }
}

TEST(RuntimeAdapterTest, DetachedTaskRunsToItsEnd) {
  auto base = start_runtime(2);
  auto runtime = make_runtime_adapter(base);
  std::atomic<int> steps{0};
  rt::TaskHandle h = runtime->spawn([](rt::Runtime& r, std::atomic<int>& n) -> rt::Task<void> {
    ++n;
    co_await r.sleep(5ms);
    ++n;
  }(*runtime, steps));
  h.detach();
  EXPECT_FALSE(h.armed());
  EXPECT_TRUE(eventually([&] { return steps.load() == 2; }));
}

TEST(RuntimeAdapterTest, DroppedOrAbortedHandleCancelsAtTheNextAwait) {
  auto base = start_runtime(2);
  auto runtime = make_runtime_adapter(base);
  for (bool drop : {true, false}) {
    SCOPED_TRACE(drop ? "dropped" : "aborted");
    std::atomic<bool> started{false}, after_sleep{false};
    {
      rt::TaskHandle h =
          runtime->spawn([](rt::Runtime& r, std::atomic<bool>& s, std::atomic<bool>& a) -> rt::Task<void> {
            s = true;
            co_await r.sleep(10s);
            a = true;
          }(*runtime, started, after_sleep));
      ASSERT_TRUE(eventually([&] { return started.load(); }));
      if (!drop) {
        h.abort();
        h.abort();   // a spent handle does nothing
        h.detach();  // nor does detach after abort
      }
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(after_sleep.load());
  }
}

TEST(RuntimeAdapterTest, BlockingJobThatThrowsStillCompletes) {
  auto base = start_runtime(1);
  auto runtime = make_runtime_adapter(base);
  auto result = base->block_on([](rt::Runtime& r) -> rt::Task<std::expected<int, rt::RuntimeError>> {
    // The wait ends; the value is missing, which the one-shot channel reports.
    co_return co_await rt::run_blocking(r, []() -> int { throw std::runtime_error("job failed"); });
  }(*runtime));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), rt::RuntimeError::BlockingFailed);
  EXPECT_EQ(rt::message(result->error()), "blocking task failed to complete (closure panic or runtime shutdown)");

  bool ran = false;
  EXPECT_TRUE(base->block_on([](rt::Runtime& r, bool& flag) -> rt::Task<void> {
    co_await r.spawn_blocking([&flag] { flag = true; });
  }(*runtime, ran)));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace orvalis::runtime_impl
