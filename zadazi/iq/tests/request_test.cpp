#include <gtest/gtest.h>
#include <platform/log/testing.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zadazi/base/dyn_error.h"
#include "zadazi/iq/info_query.h"
#include "zadazi/iq/iq_errors.h"
#include "zadazi/iq/message_id.h"

namespace zadazi::iq {
namespace {

using binary::Jid;
using binary::JidServer;
using binary::Node;
using binary::NodeBuilder;

constexpr std::array<std::uint8_t, 16> kRandom{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

TEST(MessageIdTest, DigestOfTimeOwnUserAndRandom) {
  // Expected values: SHA-256 over 8 big-endian time bytes, "15551234567@c.us" (or nothing), the 16 bytes.
  const Jid own("15551234567", JidServer::Pn);
  EXPECT_EQ(generate_message_id(1700000000, own, kRandom), "3EB05765B9D1119841E331");
  EXPECT_EQ(generate_message_id(1700000000, std::nullopt, kRandom), "3EB0548FCCCE1A4485214D");
  // Device and agent are not part of the digest.
  const Jid own_device("15551234567", JidServer::Pn, 1, 7);
  EXPECT_EQ(generate_message_id(1700000000, own_device, kRandom), "3EB05765B9D1119841E331");
}

TEST(MessageIdTest, GeneratedIdsHaveTheFormatAndDiffer) {
  const Jid own("15551234567", JidServer::Pn);
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const MessageId id = new_message_id(1700000000123, i % 2 ? std::optional<Jid>(own) : std::nullopt);
    ASSERT_EQ(id.view().size(), 22u);
    EXPECT_EQ(id.view().substr(0, 4), "3EB0");
    for (char c : id.view()) EXPECT_TRUE(is_upper_hex(c)) << id.view();
    EXPECT_TRUE(id.text().is_inline());
    seen.emplace(id.view());
  }
  EXPECT_EQ(seen.size(), 64u);  // same second, same account: the random bytes tell them apart
}

TEST(MessageIdTest, NegativeTimeClampsToZeroAndEmptyTextIsNone) {
  // Any id from a time before the epoch is a valid id (the digest then starts with eight zero bytes).
  EXPECT_EQ(new_message_id(-5000, std::nullopt).view().size(), 22u);
  EXPECT_FALSE(MessageId::from_text("").has_value());
  EXPECT_EQ(MessageId::from_text("ABC")->view(), "ABC");
}

TEST(RequestIdTest, PrefixFormAndFirstIds) {
  EXPECT_EQ(RequestIdGenerator::prefix_from(17, 203), "17.203");
  EXPECT_EQ(RequestIdGenerator::prefix_from(0, 7), "0.7");
  EXPECT_EQ(RequestIdGenerator::prefix_from(0, 0), "0.0");
  RequestIdGenerator ids("17.203");
  EXPECT_EQ(ids.next_id(), "17.203-0");
  EXPECT_EQ(ids.next_id(), "17.203-1");

  const RequestIdGenerator random;
  const std::string& p = random.prefix();
  const auto dot = p.find('.');
  ASSERT_NE(dot, std::string::npos);
  for (std::string_view part : {std::string_view(p).substr(0, dot), std::string_view(p).substr(dot + 1)}) {
    ASSERT_FALSE(part.empty());
    EXPECT_TRUE(part == "0" || part.front() != '0') << p;
    EXPECT_LE(std::stoi(std::string(part)), 255);
  }
  EXPECT_EQ(random.next_id(), p + "-0");
}

TEST(RequestIdTest, CopiesShareOneSequenceAcrossThreads) {
  const RequestIdGenerator ids("1.2");
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([copy = ids, &out = drawn[t]] {
      for (int i = 0; i < kEach; ++i) out.push_back(copy.next_id());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (auto& v : drawn) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(ids.next_id(), "1.2-" + std::to_string(kThreads * kEach));
}

std::vector<std::string> attr_keys(const Node& n) {
  std::vector<std::string> keys;
  for (const auto& a : n.attrs) keys.emplace_back(a.key.view());
  return keys;
}

TEST(BuildIqNodeTest, AttributeOrderTargetRuleAndIds) {
  const RequestIdGenerator ids("9.9");
  struct Case {
    const char* name;
    InfoQueryType type;
    std::optional<Jid> target;
    std::optional<std::string> explicit_id;
    std::vector<std::string> keys;
    std::string id;
    std::string type_text;
  } cases[] = {
      {"get, no target", InfoQueryType::Get, std::nullopt, std::nullopt, {"id", "xmlns", "type", "to"}, "9.9-0", "get"},
      {"set, server as target",
       InfoQueryType::Set,
       server_address(),
       std::nullopt,
       {"id", "xmlns", "type", "to"},
       "9.9-1",
       "set"},
      {"target with a user",
       InfoQueryType::Set,
       Jid("123456", JidServer::Group),
       "chosen",
       {"id", "xmlns", "type", "to", "target"},
       "chosen",
       "set"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    InfoQuery q{.namespace_ = "w:g2", .query_type = c.type, .to = server_address(), .target = c.target};
    q.id = "ignored";  // the builder reads only the explicit id
    const Node n = build_iq_node(ids, std::move(q), c.explicit_id);
    EXPECT_EQ(n.tag.view(), "iq");
    EXPECT_EQ(attr_keys(n), c.keys);
    EXPECT_EQ(n.attr_string_owned("id")->view(), c.id);
    EXPECT_EQ(n.attr_string_owned("xmlns")->view(), "w:g2");
    EXPECT_EQ(n.attr_string_owned("type")->view(), c.type_text);
    EXPECT_TRUE(n.attr("to")->is_jid());
    EXPECT_EQ(n.attr_string_owned("to")->view(), "s.whatsapp.net");
    if (c.keys.size() == 5) {
      EXPECT_EQ(n.attr_string_owned("target")->view(), "123456@g.us");
    }
    EXPECT_TRUE(std::holds_alternative<std::monostate>(n.content));
  }
}

TEST(BuildIqNodeTest, ContentMovesOverUnchanged) {
  const RequestIdGenerator ids("1.1");
  InfoQuery q{.namespace_ = "w:p", .query_type = InfoQueryType::Get, .to = server_address()};
  q.content = std::vector<Node>{NodeBuilder("ping").build()};
  const Node n = build_iq_node(ids, std::move(q));
  ASSERT_NE(n.children(), nullptr);
  ASSERT_EQ(n.children()->size(), 1u);
  EXPECT_EQ(n.children()->front().tag.view(), "ping");
}

Node error_reply(std::vector<std::pair<std::string, std::string>> attrs) {
  return NodeBuilder("iq")
      .attrs({{"type", "error"}})
      .children({NodeBuilder("error").attrs(std::move(attrs)).build()})
      .build();
}

TEST(ParseIqResponseTest, ServerNumbers) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::uint16_t code;
    std::optional<std::uint32_t> backoff;
  } cases[] = {
      {"plus sign", {{"code", "+404"}}, 404, std::nullopt},
      {"not a number", {{"code", "abc"}}, 0, std::nullopt},
      {"sign alone", {{"code", "+"}}, 0, std::nullopt},
      {"two signs", {{"code", "++1"}}, 0, std::nullopt},
      {"beyond 16 bits", {{"code", "70000"}}, 0, std::nullopt},
      {"backoff beyond 32 bits", {{"code", "429"}, {"backoff", "4294967296"}}, 429, std::nullopt},
      {"backoff", {{"code", "429"}, {"backoff", "30"}}, 429, 30},
      {"backoff at the limit", {{"backoff", "4294967295"}}, 0, 4294967295u},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_iq_response(error_reply(c.attrs));
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error().kind(), IqWaitError::Kind::ServerError);
    EXPECT_EQ(r.error().server().code, c.code);
    EXPECT_EQ(r.error().server().backoff, c.backoff);
  }
}

TEST(ParseIqResponseTest, ErrorReplyWithTextInsteadOfChildrenIsMalformed) {
  auto r = parse_iq_response(NodeBuilder("iq").attrs({{"type", "error"}}).text_content("error").build());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().server().text, "Malformed error response");
  EXPECT_EQ(r.error().server().code, 0);
}

TEST(UnreadErrorDetailTest, NamesOnlyAndOnce) {
  platform::log::testing::CapturingLogger sink;
  platform::log::testing::ScopedLogger scope(&sink, platform::log::Level::Trace);
  std::atomic<bool> reported{false};

  // Only the four read attributes: nothing to report, and the one report stays available.
  EXPECT_FALSE(report_unread_iq_error_detail(
      NodeBuilder("error").attrs({{"code", "1"}, {"text", "t"}, {"type", "x"}, {"backoff", "2"}}).build(), reported));
  EXPECT_TRUE(sink.take().empty());

  const Node detailed = NodeBuilder("error")
                            .attrs({{"code", "500"}, {"jid", "15551234567@s.whatsapp.net"}, {"hint", "secret"}})
                            .children({NodeBuilder("reason").build(), NodeBuilder("more").build()})
                            .build();
  EXPECT_TRUE(report_unread_iq_error_detail(detailed, reported));
  auto records = sink.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, platform::log::Level::Warn);
  EXPECT_EQ(records[0].target, "zadazi::request");
  EXPECT_EQ(records[0].message,
            "IQ error carries detail this parser does not read: attributes=[\"jid\", \"hint\"] children=[\"reason\", "
            "\"more\"] payload=None. Not lost \u2014 read them off the stanza itself. Names only, no values, since a "
            "value can hold a JID. Reported once per process.");
  EXPECT_EQ(records[0].message.find("15551234567"), std::string::npos);

  EXPECT_FALSE(report_unread_iq_error_detail(detailed, reported));
  EXPECT_TRUE(sink.take().empty());

  std::atomic<bool> fresh{false};
  EXPECT_TRUE(report_unread_iq_error_detail(NodeBuilder("error").text_content("why").build(), fresh));
  EXPECT_NE(sink.take().at(0).message.find("attributes=[] children=[] payload=Some(\"text\")"), std::string::npos);
}

TEST(UnreadErrorDetailTest, NothingIsMarkedWhileWarningsAreOff) {
  platform::log::testing::CapturingLogger sink;
  std::atomic<bool> reported{false};
  const Node detailed = NodeBuilder("error").attrs({{"extra", "1"}}).build();
  {
    platform::log::testing::ScopedLogger scope(&sink, platform::log::Level::Error);
    EXPECT_FALSE(report_unread_iq_error_detail(detailed, reported));
  }
  platform::log::testing::ScopedLogger scope(&sink, platform::log::Level::Warn);
  EXPECT_TRUE(report_unread_iq_error_detail(detailed, reported));  // the one report is still to be made
}

TEST(UnreadErrorDetailTest, OneReportAcrossThreads) {
  platform::log::testing::CapturingLogger sink;
  platform::log::testing::ScopedLogger scope(&sink, platform::log::Level::Warn);
  std::atomic<bool> reported{false};
  std::atomic<int> made{0};
  const Node detailed = NodeBuilder("error").attrs({{"extra", "1"}}).build();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) made += report_unread_iq_error_detail(detailed, reported) ? 1 : 0;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(sink.take().size(), 1u);
}

TEST(InfoQueryTest, ConstructorsAndTarget) {
  const Jid group("123-456", JidServer::Group);
  InfoQuery set = InfoQuery::create("w:g2", server_address(), std::vector<Node>{Node("query")});
  EXPECT_EQ(set.query_type, InfoQueryType::Set);
  EXPECT_EQ(static_cast<int>(InfoQueryType::Set), 0);
  EXPECT_EQ(static_cast<int>(InfoQueryType::Get), 1);
  EXPECT_FALSE(set.target || set.id || set.timeout);
  InfoQuery get = InfoQuery::new_get("w:g2", group, {}).with_target(Jid("777", JidServer::Pn));
  EXPECT_EQ(get.query_type, InfoQueryType::Get);
  ASSERT_TRUE(get.target.has_value());
  EXPECT_EQ(get.target->user.view(), "777");
  get = std::move(get).with_target(group);
  EXPECT_EQ(*get.target, group);
}

TEST(RejectionErrorTest, ErrorStanzaOrTheFixedText) {
  const Node error = NodeBuilder("iq")
                         .attrs({{"type", "error"}})
                         .children({NodeBuilder("error").attrs({{"code", "406"}, {"text", "not-acceptable"}}).build()})
                         .build();
  const base::DynError from_error = rejection_error_from_stanza(error);
  ASSERT_NE(base::find_in_chain<IqWaitError>(from_error), nullptr);
  EXPECT_EQ(base::find_in_chain<IqWaitError>(from_error)->server().code, 406);
  EXPECT_EQ(rejection_error_from_stanza(NodeBuilder("iq").attrs({{"type", "result"}}).build()).message(),
            "contextual contract returned a rejection outside an error stanza");
}

TEST(ParseLeadingIntTest, Table) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {" \u3000+12abc", 12},
      {"-7", -7},
      {"\ufeff\u00a042", 42},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"abc", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"\u0085"
       "5",
       std::nullopt},  // U+0085 is not white space here
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-0", 0},
      {"12 34", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_leading_int(c.text), c.value);
  }
}

TEST(CountChildrenTest, ExactTags) {
  const std::vector<Node> children{Node("participant"), Node("participant"), Node("Participant"), Node("x")};
  EXPECT_EQ(count_children_by_tag(children, "participant"), 2u);
  EXPECT_EQ(count_children_by_tag(children, "y"), 0u);
}

TEST(UtcClockTest, FloorDivisionAndRange) {
  using namespace std::chrono;
  const auto before_epoch = utc_from_unix_millis(-1);
  ASSERT_TRUE(before_epoch.has_value());
  const auto day = floor<days>(*before_epoch);
  EXPECT_EQ(year_month_day(day), year(1969) / December / 31);
  EXPECT_EQ(*before_epoch - day, milliseconds(86'399'999));
  EXPECT_FALSE(utc_from_unix_millis(std::numeric_limits<std::int64_t>::max()).has_value());
  EXPECT_FALSE(utc_from_unix_millis(std::numeric_limits<std::int64_t>::min()).has_value());
  const auto now = zadazi_time_now_utc();
  EXPECT_GT(now.time_since_epoch().count(), 1'700'000'000'000);  // the system clock is the default provider
}

}  // namespace
}  // namespace zadazi::iq
