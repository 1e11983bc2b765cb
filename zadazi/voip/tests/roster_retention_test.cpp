#include "zadazi/voip/roster_retention.h"

#include <gtest/gtest.h>

#include <map>

namespace zadazi::voip {
namespace {

using binary::Jid;
using binary::JidServer;

TEST(RetainConnectedDevices, Rules) {
  const Jid alice("1", JidServer::Lid), alice_phone("1", JidServer::Lid, 0, 2), bob("2", JidServer::Lid);
  const Jid group_agent("g", JidServer::Group, 1, 0), interop("i", JidServer::Interop, 1, 0);
  struct Case {
    const char* name;
    std::vector<RosterParticipant> roster;
    Jid key;
    bool kept;
  };
  const std::vector<RosterParticipant> connected = {{"connected", alice, {{alice_phone}}}};
  const Case cases[] = {
      {"empty roster", {}, alice, false},
      {"own jid of connected participant", connected, alice, true},
      {"listed device of connected participant", connected, alice_phone, true},
      {"unknown device", connected, bob, false},
      {"ringing participant", {{"ringing", alice, {}}}, alice, false},
      {"absent state", {{std::nullopt, alice, {}}}, alice, false},
      {"state must match exactly", {{"Connected", alice, {}}}, alice, false},
      {"device under another connected participant", {{"connected", bob, {{alice}}}}, alice, true},
      {"first participant does not match, second does",
       {{"ringing", alice, {}}, {"connected", alice, {}}},
       alice,
       true},
      {"agent ignored for Pn", {{"connected", Jid("5", JidServer::Pn, 3, 0), {}}}, Jid("5", JidServer::Pn, 0, 0), true},
      {"agent ignored for Lid",
       {{"connected", Jid("5", JidServer::Lid, 3, 1), {}}},
       Jid("5", JidServer::Lid, 9, 1),
       true},
      {"agent compared for Group", {{"connected", group_agent, {}}}, Jid("g", JidServer::Group, 2, 0), false},
      {"agent compared for Interop", {{"connected", interop, {}}}, Jid("i", JidServer::Interop, 2, 0), false},
  };
  for (const auto& c : cases) {
    DeviceTable table;
    table.emplace(c.key, 42);
    retain_connected_devices(table, c.roster);
    EXPECT_EQ(table.contains(c.key), c.kept) << c.name;
  }
}

TEST(RetainNames, ListSetAndReplace) {
  using Table = std::map<std::string, int>;
  const Table start = {{"a", 1}, {"b", 2}, {"c", 3}};

  Table by_list = start;
  const std::vector<std::string> names = {"c", "a", "zz"};
  retain_names_in_list(by_list, names);
  EXPECT_EQ(by_list, (Table{{"a", 1}, {"c", 3}}));
  retain_names_in_list(by_list, std::span<const std::string>{});
  EXPECT_TRUE(by_list.empty());

  Table by_set = start;
  retain_names_in_set(by_set, RosterNames{"b"});
  EXPECT_EQ(by_set, (Table{{"b", 2}}));
  retain_names_in_set(by_set, RosterNames{});
  EXPECT_TRUE(by_set.empty());

  RosterNames roster{"a", "b", "c"};
  Table replaced = start;
  replace_roster_and_prune(roster, std::vector<std::string>{"b", "d"}, replaced);
  EXPECT_EQ(replaced, (Table{{"b", 2}}));
  EXPECT_EQ(roster, (RosterNames{"b", "d"}));
  const std::vector<std::string> borrowed = {"d"};
  replace_roster_and_prune(roster, std::span<const std::string>(borrowed), replaced);
  EXPECT_TRUE(replaced.empty());
  EXPECT_EQ(roster, (RosterNames{"d"}));
}

}  // namespace
}  // namespace zadazi::voip
