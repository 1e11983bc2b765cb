#include <gtest/gtest.h>
#include <pthread.h>
#include <velmora_test/expected_matchers.h>
#include <zadazi/runtime/asio_runtime.h>
#include <zadazi/runtime/blocking.h>
#include <zadazi/runtime/channel.h>
#include <zadazi/runtime/hooked_runtime.h>
#include <zadazi/runtime/named_thread.h>
#include <zadazi/runtime/oneshot.h>
#include <zadazi/runtime/semaphore.h>
#include <zadazi/runtime/test_runtime.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zadazi::runtime {
namespace {

using velmora_test::ErrorIs;
using velmora_test::IsOkAndHolds;

std::size_t current_stack_size() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

struct ThreadFacts {
  std::string os_name;
  std::string full_name;
  std::size_t stack = 0;
};

ThreadFacts this_thread_facts() { return {os_thread_name(), current_thread_name(), current_stack_size()}; }

Task<ThreadFacts> facts_on_runtime() { co_return this_thread_facts(); }

TEST(AsioRuntimeTest, WorkersAndPoolThreadsAreNamedWithTwoMebibyteStacks) {
  auto rt = AsioRuntime::start();
  ASSERT_TRUE(rt.has_value());
  auto worker = (*rt)->block_on(facts_on_runtime());
  ASSERT_TRUE(worker);
  EXPECT_EQ(worker->os_name, "velmora-runtime");
  EXPECT_EQ(worker->full_name, "velmora-runtime");
  EXPECT_EQ(worker->stack, kThreadStackSize);
  auto pool = (*rt)->block_on(run_blocking(**rt, [] { return this_thread_facts(); }));
  ASSERT_TRUE(pool && pool->has_value());
  EXPECT_EQ((*pool)->full_name, "velmora-blocking");
  EXPECT_EQ((*pool)->stack, kThreadStackSize);
}

// Holds `alive` in its frame: the receiver sees the end once the frame is gone.
Task<void> wait_forever(OneshotReceiver<int>& never, Sender<int> alive, std::atomic<bool>& resumed) {
  (void)co_await never.receive();
  resumed = true;
  (void)alive;
}

Task<bool> ended(Receiver<int>& rx) { co_return !(co_await rx.receive()).has_value(); }

TEST(AsioRuntimeTest, AbortStopsTheTaskAtItsAwaitPoint) {
  auto rt = AsioRuntime::start();
  ASSERT_TRUE(rt.has_value());
  auto [never_tx, never_rx] = make_oneshot<int>();
  auto [alive_tx, alive_rx] = make_channel<int>(1);
  std::atomic<bool> resumed{false};
  auto h = (*rt)->spawn(wait_forever(never_rx, std::move(alive_tx), resumed));
  EXPECT_TRUE(h.armed());
  h.abort();
  h.abort();  // a spent handle does nothing
  EXPECT_FALSE(h.armed());
  EXPECT_EQ((*rt)->block_on(ended(alive_rx)), std::optional<bool>(true));
  EXPECT_FALSE(resumed);
}

TEST(AsioRuntimeTest, DroppingAnArmedHandleCancelsTheTask) {
  auto rt = AsioRuntime::start();
  ASSERT_TRUE(rt.has_value());
  auto [never_tx, never_rx] = make_oneshot<int>();
  auto [alive_tx, alive_rx] = make_channel<int>(1);
  std::atomic<bool> resumed{false};
  { auto h = (*rt)->spawn(wait_forever(never_rx, std::move(alive_tx), resumed)); }
  EXPECT_EQ((*rt)->block_on(ended(alive_rx)), std::optional<bool>(true));
  EXPECT_FALSE(resumed);
}

Task<void> wait_then_report(OneshotReceiver<int>& go, Sender<int> out) {
  auto v = co_await go.receive();
  (void)co_await out.send(v.value_or(-1));
}

TEST(AsioRuntimeTest, DetachedHandleLetsTheTaskRunToItsEnd) {
  auto rt = AsioRuntime::start();
  ASSERT_TRUE(rt.has_value());
  auto [go_tx, go_rx] = make_oneshot<int>();
  auto [out_tx, out_rx] = make_channel<int>(1);
  {
    auto h = (*rt)->spawn(wait_then_report(go_rx, std::move(out_tx)));
    h.detach();
    h.abort();  // after detach: no effect
  }
  (void)go_tx.send(11);
  EXPECT_EQ((*rt)->block_on(out_rx.receive()), std::optional<std::optional<int>>(11));
}

TEST(AsioRuntimeTest, ShutdownUnwindsOutstandingTasks) {
  auto [never_tx, never_rx] = make_oneshot<int>();
  auto [alive_tx, alive_rx] = make_channel<int>(1);
  AsyncMutex m;
  auto held = m.try_lock();
  std::atomic<bool> resumed{false};
  {
    auto rt = AsioRuntime::start();
    ASSERT_TRUE(rt.has_value());
    (*rt)->spawn_detached(wait_forever(never_rx, alive_tx, resumed));
    (*rt)->spawn_detached([](AsyncMutex& mu, Sender<int> alive) -> Task<void> {
      auto g = co_await mu.lock();
      (void)alive;
    }(m, alive_tx));
    while (m.queued() != 1) std::this_thread::yield();
    (*rt)->shutdown();
    EXPECT_FALSE((*rt)->spawn(wait_forever(never_rx, alive_tx, resumed)).armed()) << "dropped unstarted";
    EXPECT_FALSE((*rt)->block_on([]() -> Task<void> { co_return; }()));
  }
  alive_tx = Sender<int>();
  EXPECT_TRUE(alive_rx.ended()) << "every frame was destroyed";
  EXPECT_EQ(m.queued(), 0u);
  EXPECT_FALSE(resumed);
}

TEST(AsioRuntimeTest, BlockingJobAfterShutdownIsDroppedUnrun) {
  auto rt = AsioRuntime::start();
  ASSERT_TRUE(rt.has_value());
  (*rt)->shutdown();
  EXPECT_FALSE((*rt)->executor()) << "no executor of a context that is gone";
  TestRuntime driver;
  bool ran = false;
  auto result = driver.run(run_blocking(**rt, [&ran] {
    ran = true;
    return 1;
  }));
  ASSERT_TRUE(result);
  EXPECT_THAT(*result, ErrorIs(RuntimeError::BlockingFailed));
  EXPECT_FALSE(ran);
}

TEST(AsioRuntimeTest, RunBlockingHandsBackTheValueOrTheFailure) {
  auto rt = AsioRuntime::start();
  ASSERT_TRUE(rt.has_value());
  auto value = (*rt)->block_on(run_blocking(**rt, [] { return std::string("done"); }));
  ASSERT_TRUE(value);
  EXPECT_THAT(*value, IsOkAndHolds(std::string("done")));
  auto failed = (*rt)->block_on(run_blocking(**rt, []() -> int { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(failed);
  EXPECT_THAT(*failed, ErrorIs(RuntimeError::BlockingFailed));
}

TEST(AsioRuntimeTest, BlockOnReportsATaskThatThrew) {
  auto rt = AsioRuntime::start();
  ASSERT_TRUE(rt.has_value());
  EXPECT_FALSE((*rt)->block_on([]() -> Task<void> {
    throw std::runtime_error("task failed");
    co_return;
  }()));
  EXPECT_TRUE((*rt)->block_on([]() -> Task<void> { co_return; }()));
}

TEST(TestRuntimeTest, BlockingJobsRunOnTheTestThread) {
  TestRuntime rt;
  const auto test_thread = std::this_thread::get_id();
  auto r = rt.run(run_blocking(rt, [] { return std::this_thread::get_id(); }));
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, IsOkAndHolds(test_thread));
}

Task<void> await_job(Runtime& rt, bool& ran, std::optional<int>& seen) {
  auto job = [&ran] {
    ran = true;
    return 5;
  };
  auto v = co_await run_blocking(rt, job);
  if (v) seen = *v;
}

TEST(TestRuntimeTest, AbortedTaskStopsAfterItsBlockingJobEnds) {
  TestRuntime rt;
  bool ran = false;
  std::optional<int> seen;
  auto h = rt.spawn(await_job(rt, ran, seen));
  h.abort();
  rt.run_until_idle();
  EXPECT_TRUE(ran) << "a blocking job is never interrupted";
  EXPECT_FALSE(seen) << "the task stopped at the await after the job";
  EXPECT_TRUE(h.finished());
}

Task<int> yield_twice(Runtime& rt, std::vector<int>& steps) {
  steps.push_back(1);
  co_await rt.yield_now();
  steps.push_back(2);
  co_await rt.yield_now();
  steps.push_back(3);
  co_return 3;
}

TEST(TestRuntimeTest, YieldLetsOtherTasksRun) {
  TestRuntime rt;
  std::vector<int> a;
  std::vector<int> b;
  rt.spawn_detached([](Runtime& r, std::vector<int>& s) -> Task<void> { (void)co_await yield_twice(r, s); }(rt, a));
  rt.spawn_detached([](Runtime& r, std::vector<int>& s) -> Task<void> { (void)co_await yield_twice(r, s); }(rt, b));
  rt.run_until_idle();
  EXPECT_EQ(a, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(b, (std::vector<int>{1, 2, 3}));
}

// ---- hooked runtime ----

class RecordingHook final : public TaskContextHook {
 public:
  void enter() override {
    calls.push_back('E');
    if (++depth != 1) ++faults;
  }
  void exit() override {
    calls.push_back('X');
    if (depth-- != 1) ++faults;
  }
  std::string calls;
  int depth = 0;
  int faults = 0;
};

Task<void> three_segments(Runtime& rt, RecordingHook& hook, std::string& inside) {
  inside += hook.depth == 1 ? 'i' : 'o';
  co_await rt.yield_now();
  inside += hook.depth == 1 ? 'i' : 'o';
  co_await rt.yield_now();
  inside += hook.depth == 1 ? 'i' : 'o';
}

TEST(HookedRuntimeTest, ATaskPolledThreeTimesEntersAndExitsThreeTimesInAlternation) {
  auto inner = std::make_shared<TestRuntime>();
  auto hook = std::make_shared<RecordingHook>();
  HookedRuntime rt(inner, hook);
  std::string inside;
  rt.spawn_detached(three_segments(rt, *hook, inside));
  inner->run_until_idle();
  EXPECT_EQ(hook->calls, "EXEXEX");
  EXPECT_EQ(inside, "iii");
  EXPECT_EQ(hook->faults, 0);
}

Task<void> sleep_segments(Runtime& rt, RecordingHook& hook, std::string& inside) {
  inside += hook.depth == 1 ? 'i' : 'o';
  co_await rt.sleep(std::chrono::seconds(1));
  inside += hook.depth == 1 ? 'i' : 'o';
}

TEST(HookedRuntimeTest, TimerResumptionsAreBracketedAndAbortStillWorks) {
  auto inner = std::make_shared<TestRuntime>();
  auto hook = std::make_shared<RecordingHook>();
  HookedRuntime rt(inner, hook);
  std::string inside;
  rt.spawn_detached(sleep_segments(rt, *hook, inside));
  inner->advance(std::chrono::seconds(1));
  EXPECT_EQ(inside, "ii");
  EXPECT_EQ(hook->calls, "EXEX");
  std::string aborted;
  auto h = rt.spawn(sleep_segments(rt, *hook, aborted));
  inner->run_until_idle();
  h.abort();
  inner->run_until_idle();
  EXPECT_EQ(inside, "ii");
  EXPECT_EQ(aborted, "i");
  EXPECT_EQ(inner->armed_timers(), 0u);
  EXPECT_EQ(hook->faults, 0);
}

TEST(HookedRuntimeTest, BlockingJobsRunBetweenEnterAndExit) {
  auto inner = std::make_shared<TestRuntime>();
  auto hook = std::make_shared<RecordingHook>();
  HookedRuntime rt(inner, hook);
  auto depth = inner->run(run_blocking(rt, [&hook] { return hook->depth; }));
  ASSERT_TRUE(depth);
  EXPECT_THAT(*depth, IsOkAndHolds(1));
  EXPECT_NE(hook->calls.find("EX"), std::string::npos);
  EXPECT_EQ(hook->faults, 0);
}

// Per-thread bookkeeping: enter and exit must pair up on the same thread.
class ThreadCheckingHook final : public TaskContextHook {
 public:
  void enter() override {
    if (++depth_ != 1) faults.fetch_add(1);
    enters.fetch_add(1);
  }
  void exit() override {
    if (depth_-- != 1) faults.fetch_add(1);
    exits.fetch_add(1);
  }
  static int depth() { return depth_; }
  std::atomic<int> enters{0};
  std::atomic<int> exits{0};
  std::atomic<int> faults{0};

 private:
  static thread_local int depth_;
};
thread_local int ThreadCheckingHook::depth_ = 0;

Task<void> contend(Runtime& rt, AsyncMutex& m, int rounds, std::atomic<int>& outside, Sender<int> done) {
  for (int i = 0; i < rounds; ++i) {
    if (ThreadCheckingHook::depth() != 1) outside.fetch_add(1);
    auto g = co_await m.lock();
    if (ThreadCheckingHook::depth() != 1) outside.fetch_add(1);
    co_await rt.yield_now();
  }
  (void)co_await done.send(1);
}

Task<int> count_done(Receiver<int>& rx) {
  int n = 0;
  while (co_await rx.receive()) ++n;
  co_return n;
}

TEST(HookedRuntimeTest, EnterAndExitPairOnTheSameThreadOfTheTwoThreadRuntime) {
  auto inner = AsioRuntime::start();
  ASSERT_TRUE(inner.has_value());
  auto hook = std::make_shared<ThreadCheckingHook>();
  HookedRuntime rt(*inner, hook);
  AsyncMutex m;
  std::atomic<int> outside{0};
  constexpr int kTasks = 6;
  auto [tx, rx] = make_channel<int>(kTasks);
  for (int t = 0; t < kTasks; ++t) rt.spawn_detached(contend(rt, m, 200, outside, tx));
  tx = Sender<int>();
  EXPECT_EQ((*inner)->block_on(count_done(rx)), kTasks);
  (*inner)->shutdown();
  EXPECT_EQ(hook->faults.load(), 0);
  EXPECT_EQ(outside.load(), 0) << "every resumption ran inside the hook";
  EXPECT_EQ(hook->enters.load(), hook->exits.load());
  EXPECT_GE(hook->enters.load(), kTasks * 200);
}

// ---- named threads ----

TEST(NamedThreadTest, KeepsTheFullNameAndCutsItForTheSystem) {
  struct Case {
    std::string name;
    std::string os_name;
  };
  const Case cases[] = {
      {"velmora-runtime", "velmora-runtime"},
      {"audio-default-watch", "audio-default-w"},
      {"tandrel-notifications", "tandrel-notific"},
      {"emoji-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "emoji-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
  };
  for (const auto& c : cases) {
    ThreadFacts facts;
    auto t = NamedThread::spawn(c.name, [&facts] { facts = this_thread_facts(); });
    ASSERT_TRUE(t.has_value()) << c.name;
    EXPECT_EQ(t->name(), c.name);
    t->join();
    EXPECT_EQ(facts.full_name, c.name);
    EXPECT_EQ(facts.os_name, c.os_name) << c.name;
    EXPECT_EQ(facts.stack, kThreadStackSize) << c.name;
  }
}

TEST(NamedThreadTest, DestructorJoins) {
  std::atomic<bool> ran{false};
  {
    auto t = NamedThread::spawn("joiner", [&ran] { ran = true; });
    ASSERT_TRUE(t.has_value());
  }
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace zadazi::runtime
