#include "zadazi/runtime/event_forwarder.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "zadazi/runtime/test_runtime.h"

namespace zadazi::runtime {
namespace {

// The routine that awaits the events: takes them in order until the stream ends.
Task<void> collect(Receiver<int> rx, std::shared_ptr<std::vector<int>> seen) {
  while (auto event = co_await rx.receive()) seen->push_back(*event);
}

// A waiting routine is woken by each event, and events in quick succession (some queued before it looks,
// some pushed from another thread) reach it in the order of the calls.
TEST(EventForwarderTest, EventsReachTheWaitingRoutineInCallOrder) {
  TestRuntime rt;
  auto [tx, rx] = make_channel<int>(kUnbounded);
  auto forward = notification_event_forwarder(std::move(tx));
  auto seen = std::make_shared<std::vector<int>>();
  rt.spawn_detached(collect(std::move(rx), seen));
  rt.run_until_idle();
  forward(1);
  rt.run_until_idle();
  EXPECT_EQ(*seen, (std::vector<int>{1}));
  for (int i = 2; i <= 5; ++i) forward(i);
  std::thread service([&forward] {
    for (int i = 6; i <= 500; ++i) forward(i);
  });
  service.join();
  rt.run_until_idle();
  ASSERT_EQ(seen->size(), 500u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ((*seen)[i], i + 1);
}

// After the routine has finished (its receiver gone) an event is released on the spot and nothing fails.
TEST(EventForwarderTest, EventAfterTheRoutineFinishedIsDropped) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>(kUnbounded);
  auto forward = notification_event_forwarder(std::move(tx));
  { auto gone = std::move(rx); }
  auto event = std::make_shared<int>(7);
  std::weak_ptr<int> watch = event;
  forward(std::move(event));
  EXPECT_TRUE(watch.expired());
  forward(std::make_shared<int>(8));
}

}  // namespace
}  // namespace zadazi::runtime
