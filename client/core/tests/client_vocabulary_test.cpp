#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "orvalis/core/ab_props.h"
#include "orvalis/core/disconnect_reason.h"
#include "orvalis/core/event_bus.h"
#include "orvalis/core/session_phase_error.h"

namespace orvalis::client {
namespace {

TEST(SessionPhaseErrorTest, TextsFollowDiscriminantOrder) {
  constexpr std::string_view kTexts[] = {
      "session is shut down",
      "session is paused",
      "session already has a driver",
      "connection attempt already in progress",
      "transport is already established",
      "cancelled reader requires connection cleanup",
      "connection cleanup is already in progress",
      "completion belongs to a retired operation",
      "transition is invalid in the current phase",
      "session generation is exhausted",
      "backoff sample is outside its requested range",
  };
  for (std::size_t i = 0; i < std::size(kTexts); ++i) {
    EXPECT_EQ(message(static_cast<SessionPhaseError>(i)), kTexts[i]) << "discriminant " << i;
  }
  EXPECT_EQ(static_cast<int>(SessionPhaseError::InvalidBackoffSample), 10);
}

TEST(DisconnectReasonTest, DisplayAndDebugForms) {
  using K = DisconnectReason::Kind;
  struct Case {
    DisconnectReason reason;
    const char* display;
    const char* debug;
  } cases[] = {
      {DisconnectReason::server_close(std::nullopt, ""), "server close frame (no code)",
       "ServerClose { code: None, reason: \"\" }"},
      {DisconnectReason::server_close(std::nullopt, "bye"), "server close frame (bye)",
       "ServerClose { code: None, reason: \"bye\" }"},
      {DisconnectReason::server_close(1000, ""), "server close frame (code 1000)",
       "ServerClose { code: Some(1000), reason: \"\" }"},
      {DisconnectReason::server_close(4000, "replaced"), "server close frame (code 4000: replaced)",
       "ServerClose { code: Some(4000), reason: \"replaced\" }"},
      {DisconnectReason::stream_ended(), "stream ended (EOF)", "StreamEnded"},
      {DisconnectReason::read_error("boom"), "read error: boom", "ReadError(\"boom\")"},
      {DisconnectReason{K::PrimaryAppStateInitializationFailed, {}, {}}, "primary app-state initialization failed",
       "PrimaryAppStateInitializationFailed"},
      {DisconnectReason{}, "unknown", "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reason.message(), c.display);
    EXPECT_EQ(c.reason.debug_string(), c.debug);
  }
}

TEST(EventBus, UnsubscribeRebuildsListAndMask) {
  auto bus = std::make_shared<EventBus>();
  EventMask a, b;
  a.set(3);
  b.set(100);
  const auto id_a = bus->subscribe(a, nullptr);
  const auto id_b = bus->subscribe(b, nullptr);
  EXPECT_TRUE(bus->wants(3));
  EXPECT_TRUE(bus->wants(100));
  const auto before = bus->handlers();

  EXPECT_FALSE(EventBus::unsubscribe(bus, 999));
  EXPECT_EQ(bus->handlers(), before);  // unknown id: the very same list

  EXPECT_TRUE(EventBus::unsubscribe(bus, id_a));
  EXPECT_FALSE(bus->wants(3));
  EXPECT_TRUE(bus->wants(100));
  ASSERT_EQ(bus->handlers()->size(), 1u);
  EXPECT_EQ((*bus->handlers())[0]->id, id_b);
  EXPECT_EQ(before->size(), 2u);  // readers holding the old list keep it whole

  EXPECT_TRUE(EventBus::unsubscribe(bus, id_b));
  EXPECT_TRUE(bus->handlers()->empty());
  EXPECT_EQ(bus->union_mask(), EventMask{});
  EXPECT_FALSE(EventBus::unsubscribe(bus, id_b));

  std::weak_ptr<EventBus> gone = bus;
  bus.reset();
  EXPECT_FALSE(EventBus::unsubscribe(gone, id_a));
}

TEST(AbProps, TrackedCodes) {
  const std::int32_t tracked[] = {865,   909,   996,   997,   3234,  4746,  4991,  9435,  9666,
                                  10518, 11261, 11262, 14303, 15313, 15491, 16329, 17731, 18405,
                                  18406, 18786, 20798, 24941, 25034, 30084, 31113};
  for (const auto code : tracked) EXPECT_TRUE(is_tracked_ab_prop(code)) << code;
  for (const std::int32_t code : {0, -865, 864, 866, 998, 31114, 2147483647})
    EXPECT_FALSE(is_tracked_ab_prop(code)) << code;
}

}  // namespace
}  // namespace orvalis::client
