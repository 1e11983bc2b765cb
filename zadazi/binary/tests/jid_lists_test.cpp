// Reducing lists of addresses: by address (the agent counting only where the server writes it) and by
// (user, server).
#include "zadazi/binary/jid_lists.h"

#include <gtest/gtest.h>

namespace zadazi::binary {
namespace {

std::vector<std::string> texts(const std::vector<Jid>& jids) {
  std::vector<std::string> out;
  for (const auto& j : jids) out.push_back(j.debug_string());
  return out;
}

TEST(JidLists, DedupByAddressAndByUser) {
  const std::vector<Jid> three{Jid("a", JidServer::Pn, 0, 2), Jid("b", JidServer::Pn), Jid("a", JidServer::Pn, 0, 1)};
  auto by_address = three;
  jids_sort_dedup(by_address);
  EXPECT_EQ(texts(by_address),
            texts({Jid("a", JidServer::Pn, 0, 1), Jid("a", JidServer::Pn, 0, 2), Jid("b", JidServer::Pn)}));
  auto by_user = three;
  jids_sort_dedup_users(by_user);
  ASSERT_EQ(by_user.size(), 2u);
  EXPECT_EQ(by_user[0].user.view(), "a");
  EXPECT_EQ(by_user[1].user.view(), "b");

  // The agent does not count on the user servers, and does on the others.
  std::vector<Jid> agents{Jid("u", JidServer::Lid, 1), Jid("u", JidServer::Lid, 2), Jid("g", JidServer::Group, 1),
                          Jid("g", JidServer::Group, 2)};
  jids_sort_dedup(agents);
  EXPECT_EQ(agents.size(), 3u);
  // The same user on two servers stays twice.
  std::vector<Jid> servers{Jid("u", JidServer::Pn), Jid("u", JidServer::Lid), Jid("u", JidServer::Pn, 0, 4)};
  jids_sort_dedup_users(servers);
  EXPECT_EQ(servers.size(), 2u);
  for (std::vector<Jid> small : {std::vector<Jid>{}, std::vector<Jid>{Jid("x", JidServer::Pn)}}) {
    const auto before = small;
    jids_sort_dedup(small);
    jids_sort_dedup_users(small);
    EXPECT_EQ(small, before);
  }
}

TEST(JidLists, AddressOrderAgreesWithEquality) {
  const Jid a("1", JidServer::Pn, 3, 2);
  const Jid b("1", JidServer::Pn, 0, 2);
  EXPECT_EQ(jid_address_order(a, b), std::weak_ordering::equivalent);
  EXPECT_EQ(a, b);
  EXPECT_EQ(jid_address_order(Jid("1", JidServer::Lid), Jid("10", JidServer::Pn)), std::weak_ordering::less);
}

}  // namespace
}  // namespace zadazi::binary
