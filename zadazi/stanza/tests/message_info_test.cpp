#include "zadazi/stanza/message_info.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "zadazi/iq/info_query.h"

namespace zadazi::stanza {
namespace {

using binary::Jid;
using binary::JidServer;
using binary::Node;
using binary::NodeBuilder;
using Attrs = std::vector<std::pair<std::string, std::string>>;

// The clock that an out-of-range "t" falls back on.
constexpr std::int64_t kNowMs = 1'700'000'000'123;
struct FixedClock : iq::TimeProvider {
  std::int64_t now_unix_millis() const override { return kNowMs; }
};
const FixedClock kClock;
const bool kClockInstalled = iq::install_time_provider(&kClock);

const Jid kOwnPn("15550001111", JidServer::Pn);
const std::optional<Jid> kOwnLid = Jid("90001", JidServer::Lid);

Node make(std::string tag, Attrs attrs, std::vector<Node> children = {}) {
  NodeBuilder b(tag);
  b.attrs(std::move(attrs));
  if (!children.empty()) b.children(std::move(children));
  return b.build();
}

Node with_bytes(std::string tag, Attrs attrs, std::vector<std::uint8_t> bytes) {
  NodeBuilder b(tag);
  b.attrs(std::move(attrs));
  b.bytes_content(std::move(bytes));
  return b.build();
}

Jid jid(std::string_view text) {
  auto j = binary::parse_jid(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j.value_or(Jid());
}

std::string jid_error_text(std::string_view text) {
  auto j = binary::parse_jid(text);
  EXPECT_FALSE(j.has_value()) << text;
  return j ? std::string() : "JID parsing error: " + j.error().message();
}

UtcTime seconds(std::int64_t s) { return UtcTime(std::chrono::seconds(s)); }

MessageInfo parse_ok(const Node& node) {
  auto info = parse_message_stanza(node, kOwnPn, kOwnLid);
  EXPECT_TRUE(info.has_value()) << (info ? std::string() : info.error().message());
  return info.value_or(MessageInfo{});
}

TEST(MessageStanzaParse, HardFailuresAndTheirTexts) {
  struct Case {
    std::string name;
    Node node;
    std::string error;
  } cases[] = {
      {"no id", make("message", {{"from", "1555@s.whatsapp.net"}}), "Missing required attribute: id"},
      {"empty id", make("message", {{"id", ""}, {"from", "1555@s.whatsapp.net"}}),
       "message stanza has an empty required 'id' attribute"},
      {"no from", make("message", {{"id", "A1"}}), "Missing required attribute: from"},
      {"bad from", make("message", {{"id", "A1"}, {"from", "1555@nowhere.example"}}),
       jid_error_text("1555@nowhere.example")},
      {"group without participant", make("message", {{"id", "A1"}, {"from", "1203@g.us"}}),
       "Missing required attribute: participant"},
      {"broadcast without participant", make("message", {{"id", "A1"}, {"from", "777@broadcast"}}),
       "Missing required attribute: participant"},
      {"group with bad participant",
       make("message", {{"id", "A1"}, {"from", "1203@g.us"}, {"participant", "1444@bad.example"}}),
       jid_error_text("1444@bad.example")},
      {"own message with bad recipient",
       make("message", {{"id", "A1"}, {"from", "15550001111@s.whatsapp.net"}, {"recipient", "9@bad.example"}}),
       jid_error_text("9@bad.example")},
      // The id is read before anything else, so its error wins over a bad address.
      {"empty id and bad from", make("message", {{"id", ""}, {"from", "@@"}}),
       "message stanza has an empty required 'id' attribute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = parse_message_stanza(c.node, kOwnPn, kOwnLid);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().message(), c.error);
  }
}

// Own means the same user under the same kind of identity: digits that equal the account's number or LID
// under another server kind are someone else.
TEST(MessageStanzaParse, OwnMessageNeedsTheOwnIdentityKind) {
  struct Case {
    std::string from;
    std::string participant;  // group messages
    bool own;
  } cases[] = {
      {"15550001111:3@s.whatsapp.net", "", true},
      {"90001:2@lid", "", true},
      {"15550001111@lid", "", false},
      {"15550001111@newsletter", "", false},
      {"15550001111@bot", "", false},
      {"90001@s.whatsapp.net", "", false},
      {"1203@g.us", "15550001111:4@s.whatsapp.net", true},
      {"1203@g.us", "90001:4@lid", true},
      {"1203@g.us", "15550001111@lid", false},
      {"1203@g.us", "90001@s.whatsapp.net", false},
      {"777@broadcast", "15550001111@lid", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " " + c.participant);
    Node node = c.participant.empty()
                    ? make("message", {{"id", "A1"}, {"from", c.from}})
                    : make("message", {{"id", "A1"}, {"from", c.from}, {"participant", c.participant}});
    auto info = parse_message_stanza(node, kOwnPn, kOwnLid);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->is_from_me, c.own);
  }
}

TEST(MessageStanzaParse, SourcesByServerKind) {
  struct Case {
    std::string name;
    Node node;
    std::function<void(const MessageInfo&)> check;
  } cases[] = {
      {"direct from a contact, no participant needed",
       make("message", {{"id", "A1"}, {"from", "1444:3@s.whatsapp.net"}, {"sender_lid", "80002@lid"}}),
       [](const MessageInfo& m) {
         EXPECT_EQ(m.chat, jid("1444@s.whatsapp.net"));
         EXPECT_EQ(m.sender, jid("1444:3@s.whatsapp.net"));
         EXPECT_FALSE(m.is_from_me);
         EXPECT_FALSE(m.is_group);
         EXPECT_EQ(m.sender_alt, jid("80002@lid"));
         EXPECT_FALSE(m.recipient);
       }},
      {"direct from a LID contact reads sender_pn",
       make("message",
            {{"id", "A1"}, {"from", "80002:1@lid"}, {"sender_pn", "1444@s.whatsapp.net"}, {"sender_lid", "1@lid"}}),
       [](const MessageInfo& m) {
         EXPECT_EQ(m.chat, jid("80002@lid"));
         EXPECT_EQ(m.sender_alt, jid("1444@s.whatsapp.net"));
       }},
      {"an unreadable sender_lid only leaves the alternate empty",
       make("message", {{"id", "A1"}, {"from", "1444@s.whatsapp.net"}, {"sender_lid", "nonsense@nowhere"}}),
       [](const MessageInfo& m) {
         EXPECT_FALSE(m.sender_alt);
         EXPECT_EQ(m.chat, jid("1444@s.whatsapp.net"));
       }},
      {"group message from the account's LID on another device",
       make("message", {{"id", "A1"},
                        {"from", "1203@g.us"},
                        {"participant", "90001:7@lid"},
                        {"addressing_mode", "lid"},
                        {"participant_pn", "15550001111:7@s.whatsapp.net"}}),
       [](const MessageInfo& m) {
         EXPECT_TRUE(m.is_from_me);
         EXPECT_TRUE(m.is_group);
         EXPECT_EQ(m.chat, jid("1203@g.us"));
         EXPECT_EQ(m.sender, jid("90001:7@lid"));
         EXPECT_EQ(m.addressing_mode, AddressingMode::Lid);
         EXPECT_EQ(m.sender_alt, jid("15550001111:7@s.whatsapp.net"));
       }},
      {"group message in pn mode reads participant_lid",
       make("message", {{"id", "A1"},
                        {"from", "1203@g.us"},
                        {"participant", "1444@s.whatsapp.net"},
                        {"addressing_mode", "pn"},
                        {"participant_pn", "1@s.whatsapp.net"},
                        {"participant_lid", "80002@lid"}}),
       [](const MessageInfo& m) {
         EXPECT_FALSE(m.is_from_me);
         EXPECT_EQ(m.sender_alt, jid("80002@lid"));
       }},
      {"group message without a mode has no alternate",
       make("message", {{"id", "A1"},
                        {"from", "1203@g.us"},
                        {"participant", "1444@s.whatsapp.net"},
                        {"addressing_mode", "PN"},
                        {"participant_lid", "80002@lid"}}),
       [](const MessageInfo& m) {
         EXPECT_FALSE(m.addressing_mode);
         EXPECT_FALSE(m.sender_alt);
       }},
      {"own message to a LID chat from the phone-number identity",
       make("message", {{"id", "A1"},
                        {"from", "15550001111:2@s.whatsapp.net"},
                        {"recipient", "80002:4@lid"},
                        {"peer_recipient_pn", "1444@s.whatsapp.net"}}),
       [](const MessageInfo& m) {
         EXPECT_TRUE(m.is_from_me);
         EXPECT_EQ(m.chat, jid("80002@lid"));
         EXPECT_EQ(m.recipient, jid("80002:4@lid"));
         EXPECT_EQ(m.recipient_alt, jid("1444@s.whatsapp.net"));
         EXPECT_EQ(m.sender, jid("15550001111:2@s.whatsapp.net"));
         EXPECT_EQ(m.sender_alt, kOwnLid);
       }},
      {"own message from the LID identity to a phone-number chat",
       make("message", {{"id", "A1"},
                        {"from", "90001:2@lid"},
                        {"recipient", "1444@s.whatsapp.net"},
                        {"peer_recipient_pn", "1555@s.whatsapp.net"}}),
       [](const MessageInfo& m) {
         EXPECT_TRUE(m.is_from_me);
         EXPECT_EQ(m.chat, jid("1444@s.whatsapp.net"));
         EXPECT_FALSE(m.recipient_alt);  // only a LID recipient has a phone-number alternate
         EXPECT_EQ(m.sender_alt, kOwnPn);
       }},
      {"own message without a recipient stays in the own chat",
       make("message", {{"id", "A1"}, {"from", "15550001111:5@s.whatsapp.net"}, {"peer_recipient_pn", "@@"}}),
       [](const MessageInfo& m) {
         EXPECT_TRUE(m.is_from_me);
         EXPECT_EQ(m.chat, jid("15550001111@s.whatsapp.net"));
         EXPECT_FALSE(m.recipient);
         EXPECT_FALSE(m.recipient_alt);
       }},
      {"status broadcast has no list owner",
       make("message", {{"id", "A1"},
                        {"from", "status@broadcast"},
                        {"participant", "1444@s.whatsapp.net"},
                        {"participant_lid", "80002@lid"}}),
       [](const MessageInfo& m) {
         EXPECT_TRUE(m.is_group);
         EXPECT_FALSE(m.broadcast_list_owner);
         EXPECT_EQ(m.sender_alt, jid("80002@lid"));
         EXPECT_TRUE(m.is_status_like());
       }},
      {"broadcast list: owner, recipients in order, invalid ones skipped",
       make("message",
            {{"id", "A1"},
             {"from", "777@broadcast"},
             {"participant", "80002@lid"},
             {"participant_pn", "1444@s.whatsapp.net"}},
            {make("participants", {},
                  {make("to", {{"jid", "1@s.whatsapp.net"}}), make("to", {{"jid", "@@bad"}}),
                   make("cc", {{"jid", "3@s.whatsapp.net"}}), make("to", {}), make("to", {{"jid", "2@lid"}})})}),
       [](const MessageInfo& m) {
         EXPECT_EQ(m.broadcast_list_owner, jid("80002@lid"));
         EXPECT_EQ(m.sender_alt, jid("1444@s.whatsapp.net"));
         EXPECT_EQ(m.broadcast_recipients, (std::vector<Jid>{jid("1@s.whatsapp.net"), jid("2@lid")}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(parse_ok(c.node));
  }
}

TEST(MessageStanzaParse, AnOwnAddressNotKnownYetMatchesNobody) {
  const Node node = make("message", {{"id", "A1"}, {"from", "@s.whatsapp.net"}});
  auto info = parse_message_stanza(node, Jid(), std::nullopt);
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->is_from_me);
  // And an own LID message does not name an empty phone-number address as its alternate.
  const Node own = make("message", {{"id", "A1"}, {"from", "90001:3@lid"}});
  auto mine = parse_message_stanza(own, Jid(), kOwnLid);
  ASSERT_TRUE(mine.has_value());
  EXPECT_TRUE(mine->is_from_me);
  EXPECT_FALSE(mine->sender_alt);
}

TEST(MessageStanzaParse, AttributesAndTheirLimits) {
  const Attrs base = {{"id", "A1"}, {"from", "1203@g.us"}, {"participant", "1444@s.whatsapp.net"}};
  auto with = [&](Attrs extra, std::string tag = "message") {
    Attrs all = base;
    all.insert(all.end(), extra.begin(), extra.end());
    return make(std::move(tag), std::move(all));
  };
  // The builder replaces a key it already holds; a received stanza can repeat one.
  auto repeated = [&](const Attrs& extra) {
    Node n = with({});
    for (const auto& [k, v] : extra) n.attrs.push_back({SmallString(k), binary::NodeValue::text(SmallString(v))});
    return n;
  };
  struct Case {
    std::string name;
    Node node;
    std::function<void(const MessageInfo&)> check;
  } cases[] = {
      {"defaults", with({}),
       [](const MessageInfo& m) {
         EXPECT_EQ(m.timestamp, seconds(0));
         EXPECT_EQ(m.category.kind, MessageCategory::Kind::None);
         EXPECT_EQ(m.edit.kind, EditAttribute::Kind::None);
         EXPECT_FALSE(m.message_type);
         EXPECT_TRUE(m.push_name.empty());
         EXPECT_FALSE(m.is_offline);
         EXPECT_FALSE(m.meta_info);
         EXPECT_FALSE(m.bot_info);
         EXPECT_FALSE(m.verified_name);
         EXPECT_FALSE(m.is_status);
       }},
      {"server_id 150 in a group", with({{"server_id", "150"}}),
       [](const MessageInfo& m) {
         EXPECT_FALSE(m.server_id);
         EXPECT_EQ(m.server_id_u32, 150u);
       }},
      {"server_id 50", with({{"server_id", "+50"}}), [](const MessageInfo& m) { EXPECT_EQ(m.server_id_u32, 0u); }},
      {"server_id above the 32-bit window", with({{"server_id", "2147476648"}}),
       [](const MessageInfo& m) { EXPECT_EQ(m.server_id_u32, 0u); }},
      {"server_id at the window's ends", with({{"server_id", "2147476647"}}),
       [](const MessageInfo& m) { EXPECT_EQ(m.server_id_u32, 2147476647u); }},
      {"edit 7", with({{"edit", "7"}}),
       [](const MessageInfo& m) { EXPECT_EQ(m.edit.kind, EditAttribute::Kind::SenderRevoke); }},
      {"edit 4", with({{"edit", "4"}}),
       [](const MessageInfo& m) {
         EXPECT_EQ(m.edit.kind, EditAttribute::Kind::Other);
         EXPECT_EQ(m.edit.other.view(), "4");
       }},
      {"edit 11", with({{"edit", "11"}}), [](const MessageInfo& m) { EXPECT_EQ(m.edit.other.view(), "11"); }},
      {"empty edit", with({{"edit", ""}}),
       [](const MessageInfo& m) { EXPECT_EQ(m.edit.kind, EditAttribute::Kind::None); }},
      {"category peer", with({{"category", "peer"}}), [](const MessageInfo& m) { EXPECT_TRUE(m.category.is_peer()); }},
      {"category other", with({{"category", "Peer"}}),
       [](const MessageInfo& m) {
         EXPECT_EQ(m.category.kind, MessageCategory::Kind::Other);
         EXPECT_EQ(m.category.other.view(), "Peer");
       }},
      {"type text", with({{"type", "text"}}),
       [](const MessageInfo& m) { EXPECT_EQ(m.message_type, MessageType::parse("text")); }},
      {"empty type", with({{"type", ""}}),
       [](const MessageInfo& m) {
         ASSERT_TRUE(m.message_type);
         EXPECT_EQ(m.message_type->kind, MessageType::Kind::Other);
       }},
      {"t with a sign", with({{"t", "+1700000000"}}),
       [](const MessageInfo& m) { EXPECT_EQ(m.timestamp, seconds(1'700'000'000)); }},
      {"negative t", with({{"t", "-86401"}}), [](const MessageInfo& m) { EXPECT_EQ(m.timestamp, seconds(-86401)); }},
      {"lone sign", with({{"t", "-"}}), [](const MessageInfo& m) { EXPECT_EQ(m.timestamp, seconds(0)); }},
      {"t beyond the calendar", with({{"t", "9223372036854775807"}}),
       [](const MessageInfo& m) { EXPECT_EQ(m.timestamp, UtcTime(std::chrono::milliseconds(kNowMs))); }},
      {"t at the calendar's last second", with({{"t", "971890963199"}}),
       [](const MessageInfo& m) { EXPECT_EQ(m.timestamp, seconds(971'890'963'199)); }},
      {"t a second past the calendar", with({{"t", "971890963200"}}),
       [](const MessageInfo& m) { EXPECT_EQ(m.timestamp, UtcTime(std::chrono::milliseconds(kNowMs))); }},
      {"t too large for a number", with({{"t", "99999999999999999999"}}),
       [](const MessageInfo& m) { EXPECT_EQ(m.timestamp, seconds(0)); }},
      {"sts and verified_name at the signed limit",
       with({{"sts", "9223372036854775807"}, {"verified_name", "9223372036854775808"}, {"verified_level", ""}}),
       [](const MessageInfo& m) {
         EXPECT_EQ(m.sts, std::numeric_limits<std::int64_t>::max());
         EXPECT_FALSE(m.verified_name_number);
         EXPECT_EQ(m.verified_level, SmallString(""));
       }},
      {"offline with any value, notify", with({{"offline", ""}, {"notify", "Ana"}}),
       [](const MessageInfo& m) {
         EXPECT_TRUE(m.is_offline);
         EXPECT_EQ(m.push_name.view(), "Ana");
       }},
      {"the first of a repeated key wins", repeated({{"id", "B2"}, {"notify", "one"}, {"notify", "two"}}),
       [](const MessageInfo& m) {
         EXPECT_EQ(m.id.view(), "A1");
         EXPECT_EQ(m.push_name.view(), "one");
       }},
      {"a group status stanza", with({}, "status"),
       [](const MessageInfo& m) {
         EXPECT_TRUE(m.is_status);
         ASSERT_TRUE(m.meta_info);
         EXPECT_TRUE(m.meta_info->is_group_status);
         EXPECT_TRUE(m.is_status_like());
       }},
  };
  ASSERT_TRUE(kClockInstalled);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(parse_ok(c.node));
  }
}

TEST(MessageStanzaParse, NewsletterKeepsItsServerIdAndIsNoStatus) {
  const Node node = make("status", {{"id", "A1"}, {"from", "1200@newsletter"}, {"server_id", "42"}});
  const MessageInfo m = parse_ok(node);
  EXPECT_EQ(m.server_id, 42u);
  EXPECT_EQ(m.server_id_u32, 0u);
  EXPECT_FALSE(m.is_status);
  const MessageInfo direct = parse_ok(make("status", {{"id", "A1"}, {"from", "1444@s.whatsapp.net"}}));
  EXPECT_TRUE(direct.is_status);
  EXPECT_FALSE(direct.meta_info);
}

TEST(MessageStanzaParse, MetaReportingBotAndVerifiedNameChildren) {
  const Attrs poll = {{"id", "A1"}, {"from", "1444@s.whatsapp.net"}, {"type", "poll"}};
  const Attrs text = {{"id", "A1"}, {"from", "1444@s.whatsapp.net"}, {"type", "text"}};
  auto meta = [](Attrs a) { return make("meta", std::move(a)); };
  struct Case {
    std::string name;
    Node node;
    std::function<void(const MessageInfo&)> check;
  } cases[] = {
      {"poll vote", make("message", poll, {meta({{"polltype", "vote"}})}),
       [](const MessageInfo& m) {
         ASSERT_TRUE(m.meta_info);
         EXPECT_EQ(m.meta_info->poll_type, PollType::Vote);
       }},
      {"polltype on a text message", make("message", text, {meta({{"polltype", "vote"}})}),
       [](const MessageInfo& m) {
         ASSERT_TRUE(m.meta_info);
         EXPECT_FALSE(m.meta_info->poll_type);
       }},
      {"unknown polltype", make("message", poll, {meta({{"polltype", "Vote"}})}),
       [](const MessageInfo& m) { EXPECT_FALSE(m.meta_info->poll_type); }},
      {"session scope pq", make("message", text, {meta({{"session_scope", "pq"}})}),
       [](const MessageInfo& m) { EXPECT_EQ(m.meta_info->session_scope, SmallString("pq")); }},
      {"session scope other", make("message", text, {meta({{"session_scope", "other"}})}),
       [](const MessageInfo& m) { EXPECT_FALSE(m.meta_info->session_scope); }},
      {"is_group_status TRUE", make("message", text, {meta({{"is_group_status", "TRUE"}})}),
       [](const MessageInfo& m) { EXPECT_FALSE(m.meta_info->is_group_status); }},
      {"is_group_status true", make("message", text, {meta({{"is_group_status", "true"}})}),
       [](const MessageInfo& m) { EXPECT_TRUE(m.meta_info->is_group_status); }},
      {"meta does not clear a group status",
       make("status", {{"id", "A1"}, {"from", "1203@g.us"}, {"participant", "1444@s.whatsapp.net"}},
            {meta({{"is_group_status", "false"}})}),
       [](const MessageInfo& m) { EXPECT_TRUE(m.meta_info->is_group_status); }},
      {"meta texts and addresses",
       make("message", text,
            {meta({{"target_id", "T1"},
                   {"target_sender_jid", "1555:2@s.whatsapp.net"},
                   {"target_chat_jid", "not an address@x"},
                   {"thread_msg_id", "T2"},
                   {"thread_msg_sender_jid", "80002@lid"},
                   {"content_type", "c"},
                   {"appdata", "d"}})}),
       [](const MessageInfo& m) {
         const MsgMetaInfo& i = *m.meta_info;
         EXPECT_EQ(i.target_id, SmallString("T1"));
         EXPECT_EQ(i.target_sender_jid, jid("1555:2@s.whatsapp.net"));
         EXPECT_FALSE(i.target_chat_jid);
         EXPECT_EQ(i.thread_msg_id, SmallString("T2"));
         EXPECT_EQ(i.thread_msg_sender_jid, jid("80002@lid"));
         EXPECT_EQ(i.content_type, SmallString("c"));
         EXPECT_EQ(i.appdata, SmallString("d"));
         EXPECT_FALSE(i.status_nack_allowed);
       }},
      {"reporting tag and token",
       make("message", text,
            {make("reporting", {},
                  {with_bytes("reporting_tag", {}, std::vector<std::uint8_t>(20, 0xAB)),
                   with_bytes("reporting_token", {{"v", "2"}}, std::vector<std::uint8_t>(32, 0x01))})}),
       [](const MessageInfo& m) {
         ASSERT_TRUE(m.meta_info);
         EXPECT_EQ(m.meta_info->reporting_tag, ReportingBytes(20, 0xAB));
         EXPECT_EQ(m.meta_info->reporting_token, ReportingBytes(32, 0x01));
         EXPECT_EQ(m.meta_info->reporting_token_version, 2u);
       }},
      {"reporting token without bytes, bad version",
       make("message", text,
            {make("reporting", {}, {make("reporting_token", {{"v", "9223372036854775808"}}, {make("x", {})})})}),
       [](const MessageInfo& m) {
         ASSERT_TRUE(m.meta_info);
         EXPECT_FALSE(m.meta_info->reporting_token);
         EXPECT_FALSE(m.meta_info->reporting_tag);
         EXPECT_EQ(m.meta_info->reporting_token_version, 1u);
       }},
      {"reporting without children creates nothing", make("message", text, {make("reporting", {})}),
       [](const MessageInfo& m) { EXPECT_FALSE(m.meta_info); }},
      {"bot child, every field read",
       make("message", text,
            {make("bot", {{"edit", "inner"}, {"edit_target_id", "T9"}, {"sender_timestamp_ms", "1700000000123"}})}),
       [](const MessageInfo& m) {
         ASSERT_TRUE(m.bot_info);
         EXPECT_EQ(m.bot_info->edit_type, BotEditType::Inner);
         EXPECT_EQ(m.bot_info->edit_target_id, SmallString("T9"));
         EXPECT_EQ(m.bot_info->edit_sender_timestamp, UtcTime(std::chrono::milliseconds(1'700'000'000'123)));
       }},
      {"bot timestamp past the accepted range",
       make("message", text, {make("bot", {{"edit", "middle"}, {"sender_timestamp_ms", "185480451504000000"}})}),
       [](const MessageInfo& m) {
         ASSERT_TRUE(m.bot_info);
         EXPECT_FALSE(m.bot_info->edit_type);
         EXPECT_FALSE(m.bot_info->edit_sender_timestamp);
       }},
      {"bot timestamp inside the range but past the calendar",
       make("message", text, {make("bot", {{"sender_timestamp_ms", "185480451503999999"}})}),
       [](const MessageInfo& m) { EXPECT_FALSE(m.bot_info->edit_sender_timestamp); }},
      {"bot timestamp at the calendar's last millisecond",
       make("message", text, {make("bot", {{"sender_timestamp_ms", "971890963199999"}})}),
       [](const MessageInfo& m) {
         EXPECT_EQ(m.bot_info->edit_sender_timestamp, UtcTime(std::chrono::milliseconds(971'890'963'199'999)));
       }},
      {"bot timestamp that is no number", make("message", text, {make("bot", {{"sender_timestamp_ms", "-5"}})}),
       [](const MessageInfo& m) { EXPECT_FALSE(m.bot_info->edit_sender_timestamp); }},
      {"verified name child", make("message", text, {make("verified_name", {{"v", "1"}})}),
       [](const MessageInfo& m) { EXPECT_TRUE(m.verified_name); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(parse_ok(c.node));
  }
}

TEST(MessageStanzaParse, AddressValuesReadLikeTheirTexts) {
  NodeBuilder b("message");
  b.attr_str_core("id", "A1")
      .attr_jid_core("from", jid("1203@g.us"))
      .attr_jid_core("participant", jid("1444:2@s.whatsapp.net"))
      .attr_jid_core("notify", jid("1444@s.whatsapp.net"));
  const MessageInfo m = parse_ok(b.build());
  EXPECT_EQ(m.chat, jid("1203@g.us"));
  EXPECT_EQ(m.sender, jid("1444:2@s.whatsapp.net"));
  EXPECT_EQ(m.push_name.view(), "1444@s.whatsapp.net");
}

TEST(MessageStanzaParse, TheEnvelopeOwnsItsTextsAndCopiesDeeply) {
  MessageInfo copy;
  {
    std::string long_id(40, 'Z');
    const Node node =
        make("message", {{"id", long_id}, {"from", "1444@s.whatsapp.net"}, {"notify", std::string(30, 'n')}},
             {make("meta", {{"target_id", std::string(50, 't')}})});
    copy = parse_ok(node);
  }
  MessageInfo second = copy;
  second.meta_info->status_nack_allowed = true;
  EXPECT_FALSE(copy.meta_info->status_nack_allowed);
  EXPECT_EQ(copy.id.view(), std::string(40, 'Z'));
  EXPECT_EQ(copy.meta_info->target_id, SmallString(std::string(50, 't')));
}

TEST(MessageInfoTest, InvolvesBotUsesBothAddresses) {
  MessageInfo m;
  m.chat = jid("1444@s.whatsapp.net");
  m.sender = jid("13135550002@s.whatsapp.net");
  EXPECT_TRUE(m.involves_bot());
  m.chat = jid("13135550002@s.whatsapp.net");
  EXPECT_FALSE(m.involves_bot());
  m.chat = jid("1444@s.whatsapp.net");
  m.sender = jid("1444@s.whatsapp.net");
  EXPECT_FALSE(m.involves_bot());
}

TEST(MessageInfoTest, WantsDeliveryReceipt) {
  struct Case {
    std::string name;
    std::string chat;
    bool from_me;
    bool group_flag;
    bool peer;
    bool with_recipient;
    bool wants;
  } cases[] = {
      {"contact", "1444@s.whatsapp.net", false, false, false, false, true},
      {"group", "1203@g.us", false, true, false, false, false},
      {"status broadcast", "status@broadcast", false, true, false, false, false},
      {"newsletter", "1200@newsletter", false, false, false, false, false},
      {"broadcast list from a contact", "777@broadcast", false, true, false, false, true},
      {"own message with a recipient", "1444@s.whatsapp.net", true, false, false, true, true},
      {"own message without a recipient", "1444@s.whatsapp.net", true, false, false, false, false},
      {"own broadcast-list message", "777@broadcast", true, true, false, true, false},
      {"peer message", "15550001111@s.whatsapp.net", true, false, true, false, true},
      {"own message in a group", "1203@g.us", true, true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageInfo m;
    m.chat = jid(c.chat);
    m.sender = jid("1444:1@s.whatsapp.net");
    m.is_from_me = c.from_me;
    m.is_group = c.group_flag;
    if (c.peer) m.category = MessageCategory::parse("peer");
    if (c.with_recipient) m.recipient = jid("1444@s.whatsapp.net");
    EXPECT_EQ(m.wants_delivery_receipt(), c.wants);
  }
}

}  // namespace
}  // namespace zadazi::stanza
