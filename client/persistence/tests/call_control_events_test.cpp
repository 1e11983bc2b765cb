// What the media driver reads from a call's control channel: ordinary commands unchanged and in order, the
// orientation marker as the queue's event (or nothing), the key-frame marker as one merged request.
#include "orvalis/persistence/call_control_events.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "zadazi/runtime/test_runtime.h"

namespace orvalis::persistence {
namespace {

using zadazi::runtime::Task;
using zadazi::runtime::TestRuntime;

struct FakeControl final : CallControlState {
  std::deque<CallControlMessage> channel;  // closed once empty
  std::deque<std::optional<CallControlMessage>> orientation_events;
  int orientation_pushes = 0;
  std::atomic<std::uint8_t> key_frame{0};

  Task<std::optional<CallControlMessage>> receive() override {
    if (channel.empty()) co_return std::nullopt;
    auto next = std::move(channel.front());
    channel.pop_front();
    co_return next;
  }
  std::optional<CallControlMessage> push_orientation(CallControlMessage marker) override {
    EXPECT_EQ(marker.kind, kCallOrientationsChanged);
    ++orientation_pushes;
    if (orientation_events.empty()) return std::nullopt;
    auto event = std::move(orientation_events.front());
    orientation_events.pop_front();
    return event;
  }
  std::atomic<std::uint8_t>& pending_key_frame() override { return key_frame; }
};

CallControlMessage of(std::uint8_t kind) { return CallControlMessage{kind, false, nullptr}; }

// Everything the driver reads until the channel closes: (kind, urgent).
std::vector<std::pair<int, bool>> drain(TestRuntime& rt, FakeControl& control) {
  std::vector<std::pair<int, bool>> out;
  for (;;) {
    auto next = rt.run(call_control_next_event(control));
    EXPECT_TRUE(next.has_value());
    if (!next || !*next) return out;
    out.emplace_back((*next)->kind, (*next)->urgent);
  }
}

TEST(CallControlNextEvent, OrdinaryCommandsComeThroughInOrder) {
  TestRuntime rt;
  FakeControl control;
  auto payload = std::make_shared<int>(7);
  control.channel = {of(0), CallControlMessage{11, false, payload}, of(2)};
  auto first = rt.run(call_control_next_event(control));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->kind, 0);
  auto second = rt.run(call_control_next_event(control));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->payload, payload) << "the payload is handed on as it came";
  EXPECT_EQ(drain(rt, control), (std::vector<std::pair<int, bool>>{{2, false}}));
  EXPECT_EQ(drain(rt, control), (std::vector<std::pair<int, bool>>{})) << "a closed channel gives none";
}

TEST(CallControlNextEvent, TheOrientationMarkerYieldsWhatTheQueueGives) {
  TestRuntime rt;
  FakeControl control;
  control.channel = {of(kCallOrientationsChanged), of(kCallOrientationsChanged), of(4)};
  control.orientation_events = {std::nullopt, of(11)};
  // The first marker yields nothing and is read past; the second yields the queue's event.
  EXPECT_EQ(drain(rt, control), (std::vector<std::pair<int, bool>>{{11, false}, {4, false}}));
  EXPECT_EQ(control.orientation_pushes, 2);
}

TEST(CallControlNextEvent, TheKeyFrameMarkerDeliversTheMergedRequestOnce) {
  struct Case {
    std::uint8_t pending;
    std::vector<std::pair<int, bool>> expected;
  };
  const Case cases[] = {
      {0, {{3, false}}},  // nothing pending: the marker is read past
      {1, {{kCallRequestKeyFrame, false}, {3, false}}},
      {kKeyFrameUrgent, {{kCallRequestKeyFrame, true}, {3, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.pending));
    TestRuntime rt;
    FakeControl control;
    control.key_frame = c.pending;
    control.channel = {of(kCallKeyFrameRequested), of(kCallKeyFrameRequested), of(3)};
    EXPECT_EQ(drain(rt, control), c.expected) << "a second marker finds the cell cleared";
    EXPECT_EQ(control.key_frame.load(), 0);
  }
}

}  // namespace
}  // namespace orvalis::persistence
