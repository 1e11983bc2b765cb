#include "orvalis/client/address_matching.h"

#include <gtest/gtest.h>

#include "message_schema/common.schema.h"
#include "message_schema/web_message_info.schema.h"
#include "ops_fixture.h"

namespace orvalis::client {
namespace {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::binary::Node;
using zadazi::binary::NodeBuilder;

TEST(JidEqualsStr, ComparesPieceByPieceAgainstTheTextForm) {
  struct Case {
    Jid jid;
    std::string text;
    bool equal;
  };
  const std::string pn = "@" + std::string(zadazi::binary::jid_server_name(JidServer::Pn));
  const std::string lid = "@" + std::string(zadazi::binary::jid_server_name(JidServer::Lid));
  const std::string group = std::string(zadazi::binary::jid_server_name(JidServer::Group));
  const std::string bot = "@" + std::string(zadazi::binary::jid_server_name(JidServer::Bot));
  const Case cases[] = {
      {Jid("123", JidServer::Pn), "123" + pn, true},
      {Jid("123", JidServer::Pn), "123:0" + pn, false},
      {Jid("123", JidServer::Pn, 0, 7), "123:7" + pn, true},
      {Jid("123", JidServer::Pn, 0, 7), "123" + pn, false},
      {Jid("123", JidServer::Pn, 0, 7), "123:07" + pn, false},
      {Jid("123", JidServer::Pn, 0, 17), "123:1" + pn, false},
      {Jid("123", JidServer::Pn), "123" + pn + "x", false},
      {Jid("123", JidServer::Pn), "123" + lid, false},
      {Jid("123", JidServer::Pn), "12" + pn, false},
      {Jid("123", JidServer::Pn), "123", false},
      {Jid("123", JidServer::Pn), "", false},
      {Jid("123", JidServer::Pn, 0, 7), "123:", false},
      // The agent is written only for servers that carry one.
      {Jid("123", JidServer::Pn, 3), "123" + pn, true},
      {Jid("123", JidServer::Pn, 3), "123.3" + pn, false},
      {Jid("9", JidServer::Bot, 3, 2), "9.3:2" + bot, true},
      {Jid("9", JidServer::Bot, 3, 2), "9:2" + bot, false},
      {Jid("9", JidServer::Bot, 3, 2), "9.3" + bot, false},
      {Jid("", JidServer::Group), group, true},
      {Jid("", JidServer::Group), "@" + group, false},
      {Jid("", JidServer::Group), group + "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jid_equals_str(c.jid, c.text), c.equal) << c.jid.debug_string() << " vs \"" << c.text << "\"";
    // It must agree with the formatter wherever the formatter's text is the one compared.
    if (c.equal) {
      EXPECT_EQ(c.jid.to_string(), c.text);
    }
  }
}

TEST(NodeFilter, TagAndEveryRequirementMustHold) {
  const Jid to("123", JidServer::Pn, 0, 4);
  const Node with_type = NodeBuilder("iq").attr_str_core("id", "A").attr_str_core("type", "get").attr_to(to).build();
  const Node without_type = NodeBuilder("iq").attr_str_core("id", "A").build();
  const Node other_id = NodeBuilder("iq").attr_str_core("id", "B").build();
  const Node other_tag = NodeBuilder("iqx").attr_str_core("id", "A").build();
  using R = NodeFilter::Requirement;
  struct Case {
    const char* name;
    NodeFilter filter;
    const Node* node;
    bool matches;
  };
  const Case cases[] = {
      {"no requirements", {"iq", {}}, &with_type, true},
      {"tag differs", {"iq", {}}, &other_tag, false},
      {"tag prefix", {"i", {}}, &with_type, false},
      {"absent required, present", {"iq", {R{"type", std::nullopt}}}, &with_type, false},
      {"absent required, absent", {"iq", {R{"type", std::nullopt}}}, &without_type, true},
      {"id A on A", {"iq", {R{"id", "A"}}}, &with_type, true},
      {"id A on B", {"iq", {R{"id", "A"}}}, &other_id, false},
      {"id A without id", {"iq", {R{"type", "get"}}}, &without_type, false},
      {"address value by text", {"iq", {R{"to", to.to_string()}}}, &with_type, true},
      {"address value, device missing", {"iq", {R{"to", Jid("123", JidServer::Pn).to_string()}}}, &with_type, false},
      {"all of several", {"iq", {R{"id", "A"}, R{"type", "get"}, R{"xmlns", std::nullopt}}}, &with_type, true},
      {"one of several fails", {"iq", {R{"id", "A"}, R{"type", "set"}}}, &with_type, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.filter.matches(*c.node), c.matches) << c.name;
}

TEST(AttrFromText, AppendsTheTextFormNotAnAddress) {
  const Jid from("123", JidServer::Lid, 0, 2);
  const Node node = attr_from_text(NodeBuilder("message"), from).build();
  const auto* value = node.attr("from");
  ASSERT_NE(value, nullptr);
  EXPECT_TRUE(value->is_text());
  EXPECT_EQ(value->text_view(), from.to_string());
}

TEST(RemoveIfCurrent, RemovesOnlyTheSameSharedValue) {
  std::unordered_map<Jid, std::shared_ptr<int>, zadazi::binary::JidHash, zadazi::binary::JidEqual> map;
  const Jid group("120363", JidServer::Group);
  auto first = std::make_shared<int>(1);
  auto newer = std::make_shared<int>(1);
  map[group] = newer;
  remove_if_current(map, group, first);  // replaced by a newer attempt: stays
  EXPECT_EQ(map.size(), 1u);
  remove_if_current(map, Jid("other", JidServer::Group), newer);
  EXPECT_EQ(map.size(), 1u);
  remove_if_current(map, group, newer);
  EXPECT_TRUE(map.empty());

  // Phone-number addresses are the same key whatever their agent.
  const Jid pn("555", JidServer::Pn);
  map[pn] = first;
  remove_if_current(map, Jid("555", JidServer::Pn, 9), first);
  EXPECT_TRUE(map.empty());
}

TEST(ExpiredStatus, OnlyStatusUpdatesOlderThanADay) {
  using std::chrono::nanoseconds;
  constexpr std::int64_t now_ms = 1'700'000'000'000;
  const auto at_ns = [](std::int64_t ns) { return std::chrono::sys_time<nanoseconds>(nanoseconds(ns)); };
  constexpr std::int64_t now_ns = now_ms * 1'000'000;
  constexpr std::int64_t day_ns = 86'400'000'000'000;
  const Jid status("status", JidServer::Broadcast);
  struct Case {
    const char* name;
    Jid chat;
    std::int64_t ts_ns;
    bool expired;
  };
  const Case cases[] = {
      {"exactly a day", status, now_ns - day_ns, false},
      {"a day and a nanosecond", status, now_ns - day_ns - 1, true},
      {"a day and a second", status, now_ns - day_ns - 1'000'000'000, true},
      {"fresh", status, now_ns, false},
      {"from the future", status, now_ns + day_ns * 3, false},
      {"same user, other server", Jid("status", JidServer::Pn), 0, false},
      {"longer user on broadcast", Jid("statusx", JidServer::Broadcast), 0, false},
      {"other broadcast list", Jid("12345", JidServer::Broadcast), 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_expired_status(c.chat, at_ns(c.ts_ns), now_ms), c.expired) << c.name;
  // A clock far beyond the nanosecond range of 64 bits must not wrap into "fresh".
  EXPECT_TRUE(is_expired_status(status, at_ns(0), std::numeric_limits<std::int64_t>::max()));
}

TEST(PdoMessageSender, PicksTheSenderByChatKind) {
  auto row = persistence::new_device(1'700'000'000'000);
  row.pn = Jid("15550001", JidServer::Pn);
  testing::OpsRig rig(std::move(row));
  const std::string group = Jid("120363", JidServer::Group).to_string();
  const std::string status = Jid("status", JidServer::Broadcast).to_string();
  const std::string chat = Jid("15559999", JidServer::Pn).to_string();
  const std::string own = Jid("15550001", JidServer::Pn).to_string();
  struct Case {
    const char* name;
    bool key;
    std::optional<std::string> remote, key_participant, participant, own_sender;
    std::optional<bool> from_me;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"no key", false, group, {}, "p@x", {}, false, std::nullopt},
      {"key participant wins", true, chat, "kp@x", "p@x", {}, false, "kp@x"},
      {"one-to-one without participant", true, chat, {}, "p@x", {}, false, std::nullopt},
      {"no remote chat", true, {}, {}, "p@x", {}, false, std::nullopt},
      {"remote chat not an address", true, "nobody@nowhere.invalid", {}, "p@x", {}, false, std::nullopt},
      {"group from another", true, group, {}, "p@x", {}, false, "p@x"},
      {"group from another, no participant", true, group, {}, {}, {}, false, std::nullopt},
      {"group from me, own field", true, group, {}, "p@x", "me@x", true, "me@x"},
      {"group from me, own number", true, group, {}, "p@x", {}, true, own},
      {"status from another", true, status, {}, "p@x", {}, std::nullopt, "p@x"},
      {"status from me", true, status, {}, {}, {}, true, own},
  };
  for (const auto& c : cases) {
    message_schema::WebMessageInfo record;
    if (c.key) {
      auto& key = record.key.emplace();
      key.remote_jid = c.remote;
      key.participant = c.key_participant;
      key.from_me = c.from_me;
    }
    record.participant = c.participant;
    record.own_sender_jid = c.own_sender;
    EXPECT_EQ(pdo_message_sender(*rig.persistence, record), c.expected) << c.name;
  }
}

TEST(PdoMessageSender, OwnRecordWithoutAPhoneNumberHasNoSender) {
  testing::OpsRig rig;  // a new device: no phone number yet
  message_schema::WebMessageInfo record;
  auto& key = record.key.emplace();
  key.remote_jid = Jid("120363", JidServer::Group).to_string();
  key.from_me = true;
  EXPECT_EQ(pdo_message_sender(*rig.persistence, record), std::nullopt);
}

}  // namespace
}  // namespace orvalis::client
