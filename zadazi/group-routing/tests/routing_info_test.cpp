#include "zadazi/group_routing/routing_info.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace zadazi::group_routing {
namespace {

using binary::Jid;
using binary::JidServer;

LidPnPair pair(std::string_view lid, std::string_view pn, std::uint16_t device = 0) {
  return {base::SmallString(lid), Jid(pn, JidServer::Pn, 0, device)};
}

GroupRoutingInfo lid_group(std::vector<LidPnPair> pairs) {
  GroupRoutingInfo info;
  info.addressing_mode = AddressingMode::Lid;
  info.replace_lid_pn_map(std::move(pairs));
  return info;
}

TEST(BinarySearchStrKey, FoundOrInsertionPoint) {
  const std::vector<LidPnPair> entries = {pair("b", "1"), pair("d", "2"), pair("f", "3"), pair("ff", "4")};
  struct Case {
    std::string key;
    SearchResult result;
  };
  const Case cases[] = {{"", {false, 0}},  {"a", {false, 0}},   {"b", {true, 0}},  {"c", {false, 1}},
                        {"d", {true, 1}},  {"e", {false, 2}},   {"f", {true, 2}},  {"fe", {false, 3}},
                        {"ff", {true, 3}}, {"fff", {false, 4}}, {"zz", {false, 4}}};
  for (const auto& c : cases) EXPECT_EQ(binary_search_str_key(entries, c.key), c.result) << c.key;
  EXPECT_EQ(binary_search_str_key({}, "a"), (SearchResult{false, 0}));
}

TEST(GroupRoutingInfo, EmptyTableFindsNothing) {
  GroupRoutingInfo info;
  EXPECT_EQ(info.pn_for_lid("x"), nullptr);
  EXPECT_FALSE(info.find_by_pn("x").found);
  const Jid j("555", JidServer::Pn, 0, 2);
  EXPECT_EQ(info.to_lid_jid(j), j);
}

TEST(GroupRoutingInfo, ToLidJidOnlyConvertsKnownPhoneNumbers) {
  const auto info = lid_group({pair("900", "555"), pair("901", "556")});
  struct Case {
    Jid in;
    Jid out;
  };
  const Case cases[] = {
      {Jid("555", JidServer::Pn, 3, 7, 2), Jid("900", JidServer::Lid, 0, 7, 0)},
      {Jid("557", JidServer::Pn), Jid("557", JidServer::Pn)},
      {Jid("555", JidServer::Lid, 0, 1), Jid("555", JidServer::Lid, 0, 1)},
      {Jid("555", JidServer::Group), Jid("555", JidServer::Group)},
      {Jid("555", JidServer::Hosted, 0, 1), Jid("555", JidServer::Hosted, 0, 1)},
  };
  for (const auto& c : cases) {
    const Jid got = info.to_lid_jid(c.in);
    EXPECT_EQ(got, c.out) << c.in.debug_string();
    EXPECT_EQ(got.agent, c.out.agent);
    EXPECT_EQ(got.integrator, c.out.integrator);
  }
}

TEST(GroupRoutingInfo, SamePhoneUserFindsTheLastLid) {
  const auto info = lid_group({pair("b", "555"), pair("c", "555"), pair("a", "555"), pair("d", "444")});
  const auto r = info.find_by_pn("555");
  ASSERT_TRUE(r.found);
  EXPECT_EQ(info.lid_to_pn_map.entries[r.position].lid.view(), "c");
  EXPECT_EQ(info.lid_to_pn_map.pn_index.size(), 2u);
  ASSERT_NE(info.pn_for_lid("a"), nullptr);
  EXPECT_EQ(info.pn_for_lid("a")->user.view(), "555");
}

TEST(GroupRoutingInfo, EqualLidsKeepInputOrder) {
  const auto info = lid_group({pair("x", "1"), pair("a", "2"), pair("x", "3")});
  ASSERT_EQ(info.lid_to_pn_map.entries.size(), 3u);
  EXPECT_EQ(info.lid_to_pn_map.entries[1].pn.user.view(), "1");
  EXPECT_EQ(info.lid_to_pn_map.entries[2].pn.user.view(), "3");
}

TEST(GroupRoutingInfo, SearchesAgreeWithLinearScan) {
  std::mt19937 gen(77);
  for (int round = 0; round < 50; ++round) {
    std::vector<LidPnPair> pairs;
    std::map<std::string, std::string> lid_to_pn;
    const int n = static_cast<int>(gen() % 40);
    for (int i = 0; i < n; ++i) {
      const std::string lid = std::to_string(gen() % 1000);
      const std::string pn = std::to_string(gen() % 1000);
      if (lid_to_pn.emplace(lid, pn).second) pairs.push_back(pair(lid, pn));
    }
    const auto info = lid_group(pairs);
    for (int probe = 0; probe < 1000; probe += 7) {
      const std::string key = std::to_string(probe);
      const auto* pn = info.pn_for_lid(key);
      const auto it = lid_to_pn.find(key);
      ASSERT_EQ(pn != nullptr, it != lid_to_pn.end()) << key;
      if (pn) {
        EXPECT_EQ(pn->user.view(), it->second);
      }
      const bool pn_known =
          std::any_of(lid_to_pn.begin(), lid_to_pn.end(), [&](const auto& kv) { return kv.second == key; });
      const auto r = info.find_by_pn(key);
      ASSERT_EQ(r.found, pn_known) << key;
      if (r.found) {
        EXPECT_EQ(info.lid_to_pn_map.entries[r.position].pn.user.view(), key);
      }
    }
  }
}

TEST(GroupRoutingInfo, SetFromMap) {
  GroupRoutingInfo info;
  info.set_lid_pn_map_from_map({{"9", Jid("1", JidServer::Pn)}, {"8", Jid("2", JidServer::Pn)}});
  ASSERT_EQ(info.lid_to_pn_map.entries.size(), 2u);
  EXPECT_EQ(info.lid_to_pn_map.entries[0].lid.view(), "8");
  EXPECT_EQ(info.pn_for_lid("9")->user.view(), "1");
  EXPECT_TRUE(info.find_by_pn("2").found);
}

TEST(GroupRoutingInfo, MergeRules) {
  GroupRoutingInfo pn_group;
  pn_group.replace_lid_pn_map({pair("a", "1")});
  pn_group.merge_lid_pn_pairs({pair("b", "2")});
  EXPECT_EQ(pn_group.lid_to_pn_map.entries.size(), 1u);  // phone-number addressed: unchanged

  auto info = lid_group({pair("a", "1"), pair("c", "3")});
  info.merge_lid_pn_pairs({pair("a", "999"), pair("b", "2"), pair("d", "4"), pair("b", "22")});
  const std::vector<LidPnPair> expected = {pair("a", "1"), pair("b", "2"), pair("c", "3"), pair("d", "4")};
  EXPECT_EQ(info.lid_to_pn_map.entries, expected);  // old pair wins; first new pair wins among new ones
  EXPECT_TRUE(info.find_by_pn("2").found);
  EXPECT_FALSE(info.find_by_pn("999").found);
}

TEST(GroupRoutingInfo, RemoveParticipants) {
  auto info = lid_group({pair("900", "555"), pair("901", "556"), pair("902", "557")});
  info.participants = {Jid("900", JidServer::Lid), Jid("556", JidServer::Pn, 0, 1), Jid("557", JidServer::Pn),
                       Jid("902", JidServer::Lid)};
  // A phone-number user removes its mapped LID entry even though the participant is listed by LID.
  const std::string_view by_pn[] = {"555"};
  info.remove_participants(by_pn);
  EXPECT_EQ(info.participants.size(), 4u);  // nobody is listed under "555"
  EXPECT_EQ(info.pn_for_lid("900"), nullptr);
  EXPECT_FALSE(info.find_by_pn("555").found);
  EXPECT_NE(info.pn_for_lid("901"), nullptr);

  const std::string_view more[] = {"556", "902"};
  info.remove_participants(more);
  ASSERT_EQ(info.participants.size(), 2u);
  EXPECT_EQ(info.participants[0], Jid("900", JidServer::Lid));
  EXPECT_EQ(info.participants[1], Jid("557", JidServer::Pn));
  EXPECT_EQ(info.lid_to_pn_map.entries.size(), 0u);  // "901" via 556, "902" by its LID
}

TEST(GroupRoutingInfo, RemovingUnknownUsersLeavesTableStorage) {
  auto info = lid_group({pair("900", "555")});
  info.participants = {Jid("100", JidServer::Pn)};
  const auto* entries = info.lid_to_pn_map.entries.data();
  const auto* index = info.lid_to_pn_map.pn_index.data();
  const std::string_view unknown[] = {"100", "nobody"};
  info.remove_participants(unknown);
  EXPECT_TRUE(info.participants.empty());
  EXPECT_EQ(info.lid_to_pn_map.entries.data(), entries);
  EXPECT_EQ(info.lid_to_pn_map.pn_index.data(), index);
}

TEST(GroupRoutingInfo, LidUsersForPhoneNumbersSkipTheUnknown) {
  auto info = lid_group({pair("900", "555"), pair("901", "556"), pair("902", "555")});
  const std::string_view asked[] = {"556", "nobody", "555"};
  // One entry per phone-number user: the greater LID user wins.
  EXPECT_EQ(info.lid_users_for(asked), (std::vector<std::string>{"901", "902"}));
}

TEST(GroupRoutingInfo, MatchesThroughLidAliases) {
  const auto info = lid_group({pair("900", "555")});
  const Jid lid("900", JidServer::Lid, 0, 3);
  const Jid pn("555", JidServer::Pn);
  EXPECT_TRUE(matches_with_lid_aliases(lid, pn, &info));
  EXPECT_TRUE(matches_with_lid_aliases(pn, lid, &info));
  EXPECT_FALSE(matches_with_lid_aliases(lid, pn, nullptr));
  EXPECT_TRUE(matches_with_lid_aliases(pn, Jid("555", JidServer::Pn, 0, 4), nullptr));
  EXPECT_FALSE(matches_with_lid_aliases(Jid("900", JidServer::Pn), lid, &info));  // the server counts
  EXPECT_FALSE(matches_with_lid_aliases(Jid("901", JidServer::Lid), pn, &info));
  EXPECT_FALSE(matches_with_lid_aliases(lid, Jid("556", JidServer::Pn), &info));
}

}  // namespace
}  // namespace zadazi::group_routing
