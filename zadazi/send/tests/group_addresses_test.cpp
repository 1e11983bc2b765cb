#include "zadazi/send/group_addresses.h"

#include <gtest/gtest.h>

namespace zadazi::send {
namespace {

using binary::Jid;
using binary::JidServer;

TEST(GroupEncryptionAddresses, EveryDeviceMappedInOrderOrTheWholeListFails) {
  const std::vector<Jid> devices = {Jid("111", JidServer::Pn, 0, 1), Jid("222", JidServer::Pn, 0, 0),
                                    Jid("333", JidServer::Pn, 0, 4)};
  PreResolvedAddresses map;
  map.emplace(devices[0], Jid("9001", JidServer::Lid, 0, 1));
  map.emplace(devices[1], Jid("9002", JidServer::Lid));
  map.emplace(devices[2], Jid("9003", JidServer::Lid, 0, 4));

  auto all = resolve_group_encryption_addresses(devices, map);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(*all, (std::vector<Jid>{Jid("9001", JidServer::Lid, 0, 1), Jid("9002", JidServer::Lid),
                                    Jid("9003", JidServer::Lid, 0, 4)}));

  // The lookup follows address equality: the agent does not count for phone-number addresses.
  const std::vector<Jid> with_agent = {Jid("111", JidServer::Pn, 3, 1)};
  auto agent = resolve_group_encryption_addresses(with_agent, map);
  ASSERT_TRUE(agent.has_value());
  EXPECT_EQ(agent->front(), Jid("9001", JidServer::Lid, 0, 1));

  map.erase(devices[1]);
  auto missing = resolve_group_encryption_addresses(devices, map);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "a pre-resolved group encryption address is missing");
  EXPECT_EQ(missing.error().alternate(), "a pre-resolved group encryption address is missing") << "no context";

  auto empty = resolve_group_encryption_addresses({}, PreResolvedAddresses{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace zadazi::send
