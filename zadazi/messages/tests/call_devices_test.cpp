#include "zadazi/messages/call_devices.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zadazi::messages {
namespace {

using binary::Jid;
using binary::JidServer;

// Skips the excluded address's own devices, as the registry's filter does for the account itself.
class SameUser final : public CallDeviceFilter {
 public:
  bool skip(const Jid& device, const Jid& excluded) const override {
    return device.user.view() == excluded.user.view() && device.server == excluded.server;
  }
};

TEST(ConnectedCallDevices, ConnectedPresentAndKept) {
  const Jid a("1", JidServer::Lid), b("2", JidServer::Lid), me("9", JidServer::Lid);
  const std::vector<CallParticipant> participants = {
      {a, "connected", {{a.with_device(0), true}, {a.with_device(3), false}, {a.with_device(4), true}}},
      {b, "ringing", {{b.with_device(0), true}}},
      {me, "connected", {{me.with_device(2), true}}},
      {b, "connected", {{b.with_device(7), true}}},
  };
  const auto pairs = connected_call_devices(participants, me, SameUser{});
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].second, a.with_device(0));
  EXPECT_EQ(pairs[1].second, a.with_device(4));
  EXPECT_EQ(pairs[2].first, b);
  EXPECT_EQ(pairs[2].second, b.with_device(7));
  EXPECT_TRUE(connected_call_devices({}, me, SameUser{}).empty());
}

TEST(KeyedNumberOrder, ByTheNumberOnly) {
  std::vector<KeyedNumber> list = {{{3}, 7}, {{1}, 2}, {{2}, 7}, {{0}, 0xFFFFFFFF}};
  std::stable_sort(list.begin(), list.end(), keyed_number_order);
  EXPECT_EQ(list[0].number, 2u);
  EXPECT_EQ(list[1].key, std::vector<std::uint8_t>{3});  // ties keep their order under a stable sort
  EXPECT_EQ(list[2].key, std::vector<std::uint8_t>{2});
  EXPECT_EQ(list[3].number, 0xFFFFFFFFu);
  EXPECT_FALSE(keyed_number_order(list[1], list[2]));
  EXPECT_FALSE(keyed_number_order(list[2], list[1]));
}

}  // namespace
}  // namespace zadazi::messages
