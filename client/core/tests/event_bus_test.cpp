// Event bus dispatch: the kind permutation, mask tests in both words, shared delivery, unsubscription
// (by handle, from inside a handler) and the union test that keeps unwanted events free.
#include "orvalis/core/event_bus.h"

#include <gtest/gtest.h>

#include <set>

namespace orvalis::client {
namespace {

struct Recorder final : EventHandler {
  std::vector<std::shared_ptr<const ClientEvent>> seen;
  std::function<void()> on_event;
  void handle_event(const std::shared_ptr<const ClientEvent>& e) override {
    seen.push_back(e);
    if (on_event) on_event();
  }
};

TEST(EventKind, TableIsAPermutationWithItsAnchors) {
  std::set<unsigned> kinds;
  for (unsigned d = 0; d < kEventTypeCount; ++d) kinds.insert(event_kind_index(static_cast<EventType>(d)));
  EXPECT_EQ(kinds.size(), kEventTypeCount);
  EXPECT_EQ(*kinds.rbegin(), kEventTypeCount - 1);
  struct Case {
    EventType type;
    unsigned kind;
  };
  const Case cases[] = {
      {EventType::Connected, 0},
      {EventType::PairCodeRefresh, 7},
      {EventType::PairCodeFailed, 59},
      {EventType::QrCodesExpired, 58},
      {EventType::ConnectFailure, 8},
      {EventType::ClientOutdated, 9},
      {EventType::Receipt, 11},
      {EventType::MessageAck, 57},
      {EventType::UndecryptableMessage, 12},
      {EventType::StreamReplaced, 46},
      {EventType::TemporaryBan, 47},
      {EventType::StreamError, 49},
      {EventType::MexNotification, 53},
      {EventType::Slot59, 56},
      {EventType::AppStateSyncError, 60},
      {EventType::OfflineSyncPreview, 70},
      {EventType::RawStanza, 79},
  };
  for (const auto& c : cases) EXPECT_EQ(event_kind_index(c.type), c.kind) << static_cast<unsigned>(c.type);
}

TEST(EventBusDispatch, NothingRunsWithoutSubscribers) {
  auto bus = std::make_shared<EventBus>();
  bus->dispatch(ClientEvent{EventType::Connected, ConnectedEvent{}});
  EXPECT_EQ(bus->union_mask(), EventMask{});
}

TEST(EventBusDispatch, MaskSelectsByKindNotDiscriminant) {
  auto bus = std::make_shared<EventBus>();
  auto only59 = std::make_shared<Recorder>();
  auto high = std::make_shared<Recorder>();
  EventMask m59;
  m59.set(59);
  const auto id59 = bus->subscribe(m59, only59);
  (void)bus->subscribe(EventMask::of({EventType::OfflineSyncPreview}), high);  // kind 70: the high word
  EXPECT_EQ(bus->union_mask().words[1], std::uint64_t{1} << (70 - 64));

  for (unsigned d = 0; d < kEventTypeCount; ++d) bus->dispatch(ClientEvent{static_cast<EventType>(d), {}});
  ASSERT_EQ(only59->seen.size(), 1u);
  EXPECT_EQ(only59->seen[0]->type, EventType::PairCodeFailed);
  ASSERT_EQ(high->seen.size(), 1u);
  EXPECT_EQ(high->seen[0]->type, EventType::OfflineSyncPreview);

  EXPECT_TRUE(EventBus::unsubscribe(bus, id59));
  EXPECT_FALSE(bus->wants(59));
  bus->dispatch(ClientEvent{EventType::PairCodeFailed, {}});
  EXPECT_EQ(only59->seen.size(), 1u);
}

TEST(EventBusDispatch, InterestedHandlersShareOneInstanceInOrder) {
  auto bus = std::make_shared<EventBus>();
  std::vector<int> order;
  auto a = std::make_shared<Recorder>();
  auto b = std::make_shared<Recorder>();
  a->on_event = [&] { order.push_back(1); };
  b->on_event = [&] { order.push_back(2); };
  const auto mask = EventMask::of({EventType::Disconnected});
  (void)bus->subscribe(mask, a);
  (void)bus->subscribe(mask, b);
  bus->dispatch(ClientEvent{EventType::Disconnected, DisconnectedEvent{DisconnectReason::stream_ended()}});
  ASSERT_EQ(a->seen.size(), 1u);
  ASSERT_EQ(b->seen.size(), 1u);
  EXPECT_EQ(a->seen[0].get(), b->seen[0].get());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  ASSERT_NE(a->seen[0]->get<DisconnectedEvent>(), nullptr);
  EXPECT_EQ(a->seen[0]->get<DisconnectedEvent>()->reason, DisconnectReason::stream_ended());
}

TEST(EventBusDispatch, HandleUnsubscribesWhenDroppedAndFromInsideAHandler) {
  auto bus = std::make_shared<EventBus>();
  auto r = std::make_shared<Recorder>();
  SubscriptionHandle handle = bus->subscribe_handle(EventMask::all(), r);
  EXPECT_TRUE(handle.active());
  r->on_event = [&] { handle.unsubscribe(); };  // takes effect for the next dispatch
  bus->dispatch(ClientEvent{EventType::Message, {}});
  bus->dispatch(ClientEvent{EventType::Message, {}});
  EXPECT_EQ(r->seen.size(), 1u);
  EXPECT_FALSE(handle.active());
  EXPECT_EQ(bus->union_mask(), EventMask{});

  auto r2 = std::make_shared<Recorder>();
  {
    SubscriptionHandle scoped = bus->subscribe_handle(EventMask::of({EventType::Receipt}), r2);
    bus->dispatch(ClientEvent{EventType::Receipt, {}});
  }
  bus->dispatch(ClientEvent{EventType::Receipt, {}});
  EXPECT_EQ(r2->seen.size(), 1u);

  // A handle that outlives its bus does nothing when dropped.
  SubscriptionHandle orphan = bus->subscribe_handle(EventMask::all(), r2);
  bus.reset();
  orphan.unsubscribe();
  EXPECT_FALSE(orphan.active());
}

}  // namespace
}  // namespace orvalis::client
