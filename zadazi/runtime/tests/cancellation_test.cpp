// One task passing every kind of await point of the kit, cancelled at each of them in turn: while it waits,
// and after the wait was granted but before the task resumed. Either way nothing may stay behind.
#include <gtest/gtest.h>
#include <zadazi/runtime/channel.h>
#include <zadazi/runtime/event.h>
#include <zadazi/runtime/oneshot.h>
#include <zadazi/runtime/semaphore.h>
#include <zadazi/runtime/test_runtime.h>

#include <chrono>
#include <optional>

namespace zadazi::runtime {
namespace {

using namespace std::chrono_literals;

constexpr int kLock = 0;
constexpr int kSleep = 1;
constexpr int kAcquire = 2;
constexpr int kSend = 3;
constexpr int kListen = 4;
constexpr int kReceive = 5;
constexpr int kSteps = 6;

struct World {
  TestRuntime rt;
  AsyncMutex mutex;
  AsyncSemaphore sem{1};
  Event event;
  std::optional<MutexGuard> held_lock = mutex.try_lock();
  std::optional<SemaphorePermit> held_permit = sem.try_acquire(1);
  std::pair<Sender<int>, Receiver<int>> channel = make_channel<int>(1);
  std::pair<OneshotSender<int>, OneshotReceiver<int>> oneshot = make_oneshot<int>();
  int reached = -1;
  bool done = false;

  World() { (void)channel.first.try_send(0); }  // the channel is full

  // Lets the task past await point `step`.
  void release(int step) {
    switch (step) {
      case kLock:
        held_lock.reset();
        break;
      case kSleep:
        rt.advance(1s);
        break;
      case kAcquire:
        held_permit.reset();
        break;
      case kSend:
        (void)channel.second.try_receive();
        break;
      case kListen:
        event.notify_all();
        break;
      case kReceive:
        (void)oneshot.first.send(5);
        break;
      default:
        break;
    }
  }
};

Task<void> pass_every_await_point(World& w) {
  w.reached = kLock;
  auto guard = co_await w.mutex.lock();
  w.reached = kSleep;
  co_await w.rt.sleep(1s);
  w.reached = kAcquire;
  auto permit = co_await w.sem.acquire(1);
  w.reached = kSend;
  (void)co_await w.channel.first.send(1);
  w.reached = kListen;
  auto listener = w.event.listen();
  co_await listener.wait();
  w.reached = kReceive;
  (void)co_await w.oneshot.second.receive();
  w.done = true;
}

enum class Moment { WhileWaiting, AfterTheGrant };

void cancel_at(int cut, Moment moment) {
  World w;
  auto task = w.rt.spawn(pass_every_await_point(w));
  w.rt.run_until_idle();
  for (int step = 0; step < cut; ++step) {
    ASSERT_EQ(w.reached, step);
    w.release(step);
    w.rt.run_until_idle();
  }
  ASSERT_EQ(w.reached, cut);
  task.abort();
  // A fired timer stands (the task stops at its next await), so only the other waits can be granted and
  // then cancelled.
  const bool granted = moment == Moment::AfterTheGrant && cut != kSleep;
  if (granted) w.release(cut);  // the cancellation is already queued ahead of the grant's delivery
  w.rt.run_until_idle();
  EXPECT_TRUE(task.finished());
  EXPECT_FALSE(w.done);
  for (int step = granted ? cut + 1 : cut; step < kSteps; ++step) w.release(step);
  w.rt.run_until_idle();

  EXPECT_FALSE(w.mutex.is_locked());
  EXPECT_EQ(w.mutex.queued(), 0u);
  EXPECT_TRUE(w.mutex.try_lock());
  EXPECT_EQ(w.sem.available(), 1u);
  EXPECT_EQ(w.sem.queued(), 0u);
  EXPECT_EQ(w.rt.armed_timers(), 0u);
  EXPECT_EQ(w.event.listeners(), 0u);
  // A send granted room has sent; one cancelled while waiting sent nothing.
  const bool sent = cut > kSend || (granted && cut == kSend);
  EXPECT_EQ(w.channel.second.size(), sent ? 1u : 0u);
  // A receive cancelled after the value arrived leaves the value.
  if (cut == kReceive) {
    auto left = w.oneshot.second.try_receive();
    ASSERT_TRUE(left && left->has_value());
    EXPECT_EQ(**left, 5);
  }
}

TEST(CancellationTest, AtEveryAwaitPointWhileWaiting) {
  for (int cut = 0; cut < kSteps; ++cut) {
    SCOPED_TRACE("await point " + std::to_string(cut));
    cancel_at(cut, Moment::WhileWaiting);
  }
}

TEST(CancellationTest, AtEveryAwaitPointAfterTheGrant) {
  for (int cut = 0; cut < kSteps; ++cut) {
    SCOPED_TRACE("await point " + std::to_string(cut));
    cancel_at(cut, Moment::AfterTheGrant);
  }
}

}  // namespace
}  // namespace zadazi::runtime
