#include "zadazi/binary/jid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <concepts>
#include <map>
#include <unordered_set>

#include "tag_match.h"
#include "zadazi/base/service_values.h"
#include "zadazi/binary/jid_lists.h"

namespace zadazi::binary {
namespace {

const std::string kPn(base::service::kPnServer);
const std::string kGroup(base::service::kGroupServer);
const std::string kLegacy(base::service::kLegacyPnServer);

struct ParseCase {
  std::string text;
  std::string user;
  JidServer server;
  int agent;
  int device;
  std::string error;  // the displayed error when the parse must fail
};

TEST(Jid, ClientShortcutsAgreeWithTheGenericConstructor) {
  struct Case {
    std::string user;
    bool inline_user;
  };
  for (const Case& c : {Case{std::string(24, '1'), true}, Case{std::string(25, '2'), false}}) {
    const Jid pn = Jid::from_user_client(c.user);
    EXPECT_EQ(pn, Jid(c.user, JidServer::Pn)) << c.user;
    EXPECT_EQ(pn.user.is_inline(), c.inline_user) << c.user;
    EXPECT_EQ(Jid::from_lid_user(c.user), Jid(c.user, JidServer::Lid)) << c.user;
    const Jid hosted = Jid::from_user_and_server_client(c.user, JidServer::Hosted);
    EXPECT_EQ(hosted, Jid(c.user, JidServer::Hosted)) << c.user;
    EXPECT_EQ(hosted.device + hosted.integrator + hosted.agent, 0) << c.user;
  }
}

TEST(Jid, ParsesTextForms) {
  const ParseCase cases[] = {
      {"123@" + kPn, "123", JidServer::Pn, 0, 0, ""},
      {"123:7@" + kPn, "123", JidServer::Pn, 0, 7, ""},
      {"123.2:7@" + kPn, "123", JidServer::Pn, 2, 7, ""},
      {"123@" + kLegacy, "123", JidServer::Pn, 0, 0, ""},
      {"123.4:5@lid", "123.4", JidServer::Lid, 0, 5, ""},
      {"a:b:9@lid", "a:b", JidServer::Lid, 0, 9, ""},
      {"u.1.2@msgr", "u.1", JidServer::Messenger, 2, 0, ""},
      {".5@msgr", "", JidServer::Messenger, 5, 0, ""},
      {"user.@msgr", "user.", JidServer::Messenger, 0, 0, ""},
      {"user.300@" + kPn, "user.300", JidServer::Pn, 0, 0, ""},
      {"user:abc@" + kPn, "user", JidServer::Pn, 0, 0, ""},
      {"user:+12@" + kPn, "user", JidServer::Pn, 0, 12, ""},
      {"user:70000@" + kPn, "user", JidServer::Pn, 0, 0, ""},
      {"120363-456@" + kGroup, "120363-456", JidServer::Group, 0, 0, ""},
      {"x@hosted.lid", "x", JidServer::HostedLid, 0, 0, ""},
      {"x@call", "x", JidServer::Call, 0, 0, ""},
      {"x@bot", "x", JidServer::Bot, 0, 0, ""},
      {"x@newsletter", "x", JidServer::Newsletter, 0, 0, ""},
      {"x@broadcast", "x", JidServer::Broadcast, 0, 0, ""},
      {"x@interop", "x", JidServer::Interop, 0, 0, ""},
      {"x@hosted", "x", JidServer::Hosted, 0, 0, ""},
      {"@" + kPn, "", JidServer::Pn, 0, 0, ""},
      {kGroup, "", JidServer::Group, 0, 0, ""},
      {"lid", "", JidServer::Lid, 0, 0, ""},
      {"x@a@lid", "", JidServer::Pn, 0, 0, "Invalid JID format: unknown server (5 bytes)"},
      {"example", "", JidServer::Pn, 0, 0, "Invalid JID format: unknown server (7 bytes)"},
      {"", "", JidServer::Pn, 0, 0, "Invalid JID format: unknown server (0 bytes)"},
      {"@nowhere", "", JidServer::Pn, 0, 0, "Invalid JID format: unknown server (7 bytes)"},
      {"LID", "", JidServer::Pn, 0, 0, "Invalid JID format: unknown server (3 bytes)"},
      {"user.300@example", "", JidServer::Pn, 0, 0, "Invalid JID format: Agent component out of range: 300"},
      {"user:abc@example", "", JidServer::Pn, 0, 0, "Failed to parse component: invalid digit found in string"},
      {"user:@example", "", JidServer::Pn, 0, 0, "Failed to parse component: cannot parse integer from empty string"},
      {"user:+@example", "", JidServer::Pn, 0, 0, "Failed to parse component: invalid digit found in string"},
      {"user:-@example", "", JidServer::Pn, 0, 0, "Failed to parse component: invalid digit found in string"},
      {"user:65536@example", "", JidServer::Pn, 0, 0,
       "Failed to parse component: number too large to fit in target type"},
      {"u.300:x@example", "", JidServer::Pn, 0, 0, "Failed to parse component: invalid digit found in string"},
      {"u.2:3@example", "", JidServer::Pn, 0, 0, "Invalid JID format: unknown server (7 bytes)"},
  };
  for (const auto& c : cases) {
    auto r = parse_jid(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
      EXPECT_FALSE(Jid::parse_inline(c.text).has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->user.view(), c.user) << c.text;
    EXPECT_EQ(r->server, c.server) << c.text;
    EXPECT_EQ(r->agent, c.agent) << c.text;
    EXPECT_EQ(r->device, c.device) << c.text;
    EXPECT_EQ(r->integrator, 0) << c.text;
  }
}

TEST(Jid, UnknownServerLengthIsWrittenInFullForHugeTexts) {
  // Nine digits and more: the length is written whole, not cut or overflowing a short buffer.
  std::string text(123456789, 'x');
  auto r = parse_jid(text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Invalid JID format: unknown server (123456789 bytes)");
}

TEST(Jid, FastPathBorrowsTheInput) {
  std::string text = "15551234567:3@" + kPn;
  auto r = Jid::parse_inline(text);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->user.is_unowned());
  EXPECT_EQ(r->user.data(), text.data());
  Jid owned = r->to_jid();
  EXPECT_FALSE(owned.user.is_unowned());
  EXPECT_EQ(owned.device, 3);
}

TEST(Jid, WritesTextForms) {
  struct Case {
    Jid jid;
    std::string text;
    std::string non_ad;
  };
  const Case cases[] = {
      {Jid("123", JidServer::Pn), "123@" + kPn, "123@" + kPn},
      {Jid("123", JidServer::Pn, 5, 2), "123:2@" + kPn, "123@" + kPn},
      {Jid("123", JidServer::Messenger, 5, 2), "123.5:2@msgr", "123@msgr"},
      {Jid("", JidServer::Lid, 0, 3), "lid", "lid"},
      {Jid("9", JidServer::Interop, 0, 1, 77), "9:1@interop", "9@interop"},
      {Jid("u", JidServer::HostedLid, 9, 0), "u@hosted.lid", "u@hosted.lid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.jid.to_string(), c.text) << c.jid.debug_string();
    EXPECT_EQ(c.jid.to_text().view(), c.text);
    EXPECT_EQ(c.jid.to_non_ad_string(), c.non_ad);
    EXPECT_EQ(*c.jid.to_non_ad_arc_str(), c.non_ad);
  }
  std::string long_user(100, '7');
  Jid long_jid(long_user, JidServer::Pn, 0, 12);
  EXPECT_EQ(long_jid.to_text().view(), long_user + ":12@" + kPn);
  EXPECT_EQ(Jid("1", JidServer::Pn, 0, 2).debug_string(),
            "Jid { user: \"1\", server: Pn, agent: 0, device: 2, integrator: 0 }");
}

TEST(Jid, TextFormsRoundTrip) {
  const std::string texts[] = {"1@" + kPn,   "1:20@" + kPn,    "77@lid",        "77:3@lid",         "a.b:1@lid",
                               "x.4:5@msgr", "g-1@" + kGroup,  "n@newsletter",  "status@broadcast", "c1@call",
                               "k@bot",      "q:65535@hosted", "r:1@hosted.lid"};
  for (const auto& t : texts) {
    auto j = parse_jid(t);
    ASSERT_TRUE(j.has_value()) << t;
    EXPECT_EQ(j->to_string(), t);
  }
}

TEST(Jid, EqualityAndHashIgnoreAgentOnlyForAgentFreeKinds) {
  Jid a("1", JidServer::Pn, 1), b("1", JidServer::Pn, 2);
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<Jid>{}(a), std::hash<Jid>{}(b));
  Jid m1("1", JidServer::Messenger, 1), m2("1", JidServer::Messenger, 2);
  EXPECT_NE(m1, m2);
  EXPECT_NE(Jid("1", JidServer::Pn, 0, 0, 1), Jid("1", JidServer::Pn, 0, 0, 2)) << "integrator counts";
  EXPECT_NE(Jid("1", JidServer::Pn, 0, 1), Jid("1", JidServer::Pn, 0, 2));
  EXPECT_NE(Jid("1", JidServer::Pn), Jid("1", JidServer::Lid));

  std::unordered_set<Jid, JidHash, JidEqual> set{a, m1, m2};
  EXPECT_EQ(set.size(), 3u);
  std::string text = "1@msgr";
  auto ref = Jid::parse_inline(text);
  ASSERT_TRUE(ref);
  EXPECT_FALSE(set.contains(*ref)) << "agent 0 differs from 1 and 2 for Messenger";
  std::string text2 = "1.2@msgr";
  EXPECT_TRUE(set.contains(*Jid::parse_inline(text2)));
}

TEST(Jid, SortingOrderFollowsTheSortingNames) {
  std::vector<Jid> jids = {
      Jid("a", JidServer::Newsletter), Jid("a", JidServer::Messenger), Jid("a", JidServer::Lid),
      Jid("a", JidServer::HostedLid),  Jid("a", JidServer::Interop),   Jid("a", JidServer::Group),
      Jid("a", JidServer::Call),       Jid("a", JidServer::Hosted),    Jid("a", JidServer::Pn),
      Jid("a", JidServer::Broadcast),  Jid("a", JidServer::Bot),
  };
  std::sort(jids.begin(), jids.end(), [](const Jid& x, const Jid& y) { return Jid::cmp(x, y) < 0; });
  std::vector<JidServer> order;
  for (const auto& j : jids) order.push_back(j.server);
  EXPECT_EQ(order, (std::vector<JidServer>{JidServer::Bot, JidServer::Broadcast, JidServer::Pn, JidServer::Hosted,
                                           JidServer::Call, JidServer::Group, JidServer::Interop, JidServer::HostedLid,
                                           JidServer::Lid, JidServer::Messenger, JidServer::Newsletter}));
  // Users before devices; a Hosted user sorts among the Pn users.
  EXPECT_TRUE(Jid::cmp(Jid("1", JidServer::Pn, 0, 9), Jid("2", JidServer::Hosted)) < 0);
  EXPECT_TRUE(Jid::cmp(Jid("1", JidServer::Pn, 0, 1), Jid("1", JidServer::Pn, 0, 2)) < 0);
  EXPECT_TRUE(Jid::cmp(Jid("1", JidServer::Lid), Jid("12", JidServer::Lid)) < 0);
}

TEST(Jid, SortingOrderIsNotTheEqualityOfSetsAndMaps) {
  // Addresses that differ only in agent or integrator are equivalent in the sorting order but not equal.
  Jid a("1", JidServer::Messenger, 1), b("1", JidServer::Messenger, 2);
  EXPECT_EQ(Jid::cmp(a, b), std::weak_ordering::equivalent);
  EXPECT_NE(a, b);
  // So the type offers no operator< that an ordered container could pick up by accident.
  static_assert(!std::totally_ordered<Jid>);
  // Sorting by cmp alone and removing adjacent duplicates would keep b twice here (b, a, b are equivalent).
  std::vector<Jid> list = {b, a, Jid("1", JidServer::Pn, 3), Jid("1", JidServer::Pn, 4), b};
  sort_and_dedup_jids(list);
  ASSERT_EQ(list.size(), 3u) << "the two Pn addresses are equal; the Messenger ones are not";
  EXPECT_EQ(list[0].server, JidServer::Pn);
  EXPECT_EQ(list[1], a);
  EXPECT_EQ(list[2], b);
}

TEST(Jid, NonAdKeyReusesTheCachedText) {
  Jid cached("5", JidServer::Pn, 0, 1);
  auto text = cached.to_non_ad_arc_str();
  EXPECT_EQ(Jid::non_ad_key_cached(Jid("5", JidServer::Pn, 3, 9), cached, text), text);
  EXPECT_NE(Jid::non_ad_key_cached(Jid("5", JidServer::Lid, 0, 1), cached, text), text);
  Jid mcached("5", JidServer::Messenger, 1);
  auto mtext = mcached.to_non_ad_arc_str();
  auto other = Jid::non_ad_key_cached(Jid("5", JidServer::Messenger, 2), mcached, mtext);
  EXPECT_NE(other, mtext);
  EXPECT_EQ(*other, "5@msgr");
}

TEST(Jid, RedactedFormsHidePhoneNumbers) {
  struct Case {
    Jid jid;
    std::string prefix;  // empty: the plain text form
    std::string suffix;
  };
  const Case cases[] = {
      {Jid("15551234567", JidServer::Pn, 0, 3), "pn#", ":3@" + kPn},
      {Jid("15551234567", JidServer::Pn, 7, 0), "pn#", "@" + kPn},
      {Jid("15551234567", JidServer::Messenger, 4), "pn#", ".4@msgr"},
      {Jid("15551234567", JidServer::Hosted, 4, 1), "pn#", ":1@hosted"},
      {Jid("15551234567", JidServer::Interop, 0, 0, 9), "pn#", "@interop"},
      {Jid("12345-678", JidServer::Group), "pn#", "-678@" + kGroup},
      {Jid("12345-678", JidServer::Broadcast), "pn#", "-678@broadcast"},
      {Jid("120363", JidServer::Group), "", "120363@" + kGroup},
      {Jid("-678", JidServer::Group), "", "-678@" + kGroup},
      {Jid("12a-678", JidServer::Broadcast), "", "12a-678@broadcast"},
      {Jid("999", JidServer::Lid, 0, 2), "", "999:2@lid"},
      {Jid("", JidServer::Pn, 0, 5), "", kPn},
  };
  for (const auto& c : cases) {
    std::string r = RedactedJid(c.jid).to_string();
    if (c.prefix.empty()) {
      EXPECT_EQ(r, c.suffix) << c.jid.debug_string();
    } else {
      EXPECT_TRUE(is_tagged(r, c.prefix, c.suffix)) << c.jid.debug_string() << " -> " << r;
      EXPECT_EQ(r.find("1555"), std::string::npos) << r;
      EXPECT_EQ(r.find("12345"), std::string::npos) << r;
    }
  }
  EXPECT_EQ(RedactedJid(Jid("1", JidServer::Pn)).to_string(), RedactedJid(Jid("1", JidServer::Pn, 0, 0)).to_string());

  struct TextCase {
    std::string text;
    std::string prefix;
    std::string suffix;
  };
  const TextCase texts[] = {
      {kLegacy, "", kPn},
      {"lid", "", "lid"},
      {"15551234567@" + kPn, "pn#", "@" + kPn},
      {"15551234567:2@" + kLegacy, "pn#", ":2@" + kPn},
      {"15551234567", "?#", ""},
      {"", "?#", ""},
      {"x@example.com", "?#", ""},
  };
  for (const auto& c : texts) {
    std::string out;
    append_redacted_address_text(out, c.text);
    if (c.prefix.empty()) {
      EXPECT_EQ(out, c.suffix) << c.text;
    } else {
      EXPECT_TRUE(is_tagged(out, c.prefix, c.suffix)) << c.text << " -> " << out;
    }
  }
}

TEST(Jid, ServerNames) {
  EXPECT_EQ(jid_server_from_name(kLegacy), JidServer::Pn);
  EXPECT_EQ(jid_server_from_name(""), std::nullopt);
  EXPECT_EQ(jid_server_from_name("Lid"), std::nullopt);
  EXPECT_EQ(jid_server_legacy_name(JidServer::Pn), kLegacy);
  EXPECT_EQ(jid_server_legacy_name(JidServer::Group), kGroup);
  EXPECT_EQ(jid_server_name(JidServer::Pn).size(), 14u);
  EXPECT_EQ(jid_server_name(JidServer::Group).size(), 4u);
  EXPECT_EQ(jid_server_kind_name(JidServer::HostedLid), "HostedLid");
  // 10 is no kind: both tables write it as empty text (a Signal address name ends at the at sign).
  EXPECT_EQ(jid_server_name(JidServer{10}), "");
  EXPECT_EQ(jid_server_legacy_name(JidServer{10}), "");
  EXPECT_EQ(Jid("555", JidServer{10}).to_string(), "555@");
}

TEST(Jid, PlainPhoneUser) {
  struct Case {
    Jid jid;
    bool expected;
  };
  const Case cases[] = {
      {Jid("0", JidServer::Pn), false},      {Jid("", JidServer::Pn), false},
      {Jid("12a4", JidServer::Pn), false},   {Jid("123", JidServer::Pn, 0, 2), false},
      {Jid("123", JidServer::Pn, 1), false}, {Jid("123", JidServer::Pn, 0, 0, 1), false},
      {Jid("0123", JidServer::Pn), true},    {Jid("0123", JidServer::Lid), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_plain_phone_user(c.jid), c.expected) << c.jid.debug_string();
}

}  // namespace
}  // namespace zadazi::binary

#include "zadazi/binary/chatstate_error.h"

namespace zadazi::binary {
namespace {

TEST(ChatstateStanzaError, Texts) {
  struct Case {
    ChatstateStanzaError error;
    std::string text;
  };
  const Case cases[] = {
      {ChatstateStanzaError::unexpected_tag("presence"), "expected <chatstate>, got <presence>"},
      {ChatstateStanzaError::self_echo(), "self-echo chatstate (has 'to' but no 'from')"},
      {ChatstateStanzaError::missing_from(), "missing required attribute 'from'"},
      {ChatstateStanzaError::invalid_jid(parse_jid("nowhere").error()),
       "invalid JID: Invalid JID format: unknown server (7 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace zadazi::binary

#include "zadazi/binary/jid_record.h"

namespace zadazi::binary {
namespace {

TEST(JidRecord, StoredForm) {
  Jid j("15551234567", JidServer::Pn, 1, 2, 3);
  EXPECT_EQ(jid_to_record(j),
            "{\"user\":\"15551234567\",\"server\":\"s.whatsapp.net\",\"agent\":1,\"device\":2,\"integrator\":3}");
  auto back = jid_from_record(jid_to_record(j));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->debug_string(), j.debug_string());
  auto legacy = jid_from_record(R"({"user":"1","server":"c.us","agent":0,"device":0,"integrator":0})");
  ASSERT_TRUE(legacy.has_value());
  EXPECT_EQ(legacy->server, JidServer::Pn);
  struct Case {
    std::string json, error;
  };
  const Case cases[] = {
      {R"({"user":"1","server":"example","agent":0,"device":0,"integrator":0})",
       "Invalid JID format: unknown server (7 bytes)"},
      {R"({"user":"1","server":"lid","agent":256,"device":0,"integrator":0})",
       "Invalid JID format: invalid JID record"},
      {R"({"user":"1","server":"lid","agent":0,"device":-1,"integrator":0})", "Invalid JID format: invalid JID record"},
      {R"({"user":1,"server":"lid","agent":0,"device":0,"integrator":0})", "Invalid JID format: invalid JID record"},
      {R"({"user":"1","server":"lid"})", "Invalid JID format: invalid JID record"},
      {"not json", "Invalid JID format: invalid JID record"},
  };
  // A user that is not UTF-8 is stored with U+FFFD in place of its bad bytes, never by throwing.
  EXPECT_EQ(jid_to_record(Jid("1\xFF", JidServer::Lid)),
            "{\"user\":\"1\xEF\xBF\xBD\",\"server\":\"lid\",\"agent\":0,\"device\":0,\"integrator\":0}");
  for (const auto& c : cases) {
    auto r = jid_from_record(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().message(), c.error) << c.json;
  }
}

TEST(JidCompare, MembershipAndBroadcastKinds) {
  const Jid lid_a("7", JidServer::Lid, 1), lid_b("7", JidServer::Lid, 9);
  const Jid msgr_a("7", JidServer::Messenger, 1), msgr_b("7", JidServer::Messenger, 9);
  const std::vector<Jid> list = {Jid("8", JidServer::Lid), lid_b, msgr_b};
  EXPECT_TRUE(contains_in(lid_a, list)) << "the agent does not count for Lid";
  EXPECT_FALSE(contains_in(msgr_a, list)) << "it does for Messenger";
  EXPECT_FALSE(contains_in(Jid("7", JidServer::Lid), std::span<const Jid>{}));
  EXPECT_FALSE(contains_in(Jid("ab", JidServer::Pn), std::vector<Jid>{Jid("AB", JidServer::Pn)})) << "no case folding";
  const std::vector<const Jid*> refs = {&list[0], &list[2]};
  EXPECT_TRUE(contains_in_refs(msgr_b, refs));
  EXPECT_FALSE(contains_in_refs(lid_a, refs));
  EXPECT_FALSE(contains_in_refs(lid_a, std::span<const Jid* const>{}));

  struct Row {
    Jid jid;
    bool status;
    bool list;
  };
  const Row rows[] = {
      {Jid("status", JidServer::Broadcast), true, false}, {Jid("1234567", JidServer::Broadcast), false, true},
      {Jid("", JidServer::Broadcast), false, true},       {Jid("Status", JidServer::Broadcast), false, true},
      {Jid("status", JidServer::Group), false, false},    {Jid("status", JidServer::Pn), false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_status_broadcast(row.jid), row.status) << row.jid.debug_string();
    EXPECT_EQ(is_broadcast_list(row.jid), row.list) << row.jid.debug_string();
  }
}

TEST(JidCompare, TextFormEdgeCases) {
  struct Row {
    Jid jid;
    std::string text;
  };
  const Row rows[] = {
      {Jid("4915", JidServer::Pn, 1, 3), "4915:3@" + std::string(jid_server_name(JidServer::Pn))},
      {Jid("4915", JidServer::Messenger, 7, 0), "4915.7@msgr"},
      {Jid("", JidServer::Newsletter), "newsletter"},
      {Jid("1", JidServer::Messenger, 255, 65535), "1.255:65535@msgr"},
      {Jid("1", JidServer::Lid, 0, 0, 9), "1@lid"},
  };
  for (const Row& row : rows) {
    std::string out = "x";
    row.jid.write_to(out);
    EXPECT_EQ(out, "x" + row.text) << "appended after what the buffer held";
    EXPECT_EQ(row.jid.to_string(), row.text);
  }
}

TEST(JidTest, PlainNumericUser) {
  struct Row {
    Jid jid;
    bool expected;
  };
  const Row rows[] = {
      {Jid("", JidServer::Pn), false},          {Jid("0", JidServer::Pn), false},
      {Jid("00", JidServer::Pn), true},         {Jid("0123", JidServer::Pn), true},
      {Jid("+123", JidServer::Pn), false},      {Jid("12 3", JidServer::Pn), false},
      {Jid("12a", JidServer::Lid), false},      {Jid("123", JidServer::Pn, 0, 0, 1), false},
      {Jid("123", JidServer::Lid, 0, 7), true},
  };
  for (const auto& row : rows) EXPECT_EQ(row.jid.is_plain_numeric_user(), row.expected) << row.jid.debug_string();
}

}  // namespace
}  // namespace zadazi::binary
