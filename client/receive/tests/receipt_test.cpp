#include "orvalis/receive/receipt.h"

#include <gtest/gtest.h>

namespace orvalis::receive::receipt_test {
namespace {

using client::ReceiptType;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::binary::Node;
using zadazi::binary::NodeBuilder;
using K = ReceiptType::Kind;
using Millis = std::chrono::sys_time<std::chrono::milliseconds>;

const Millis kNow{std::chrono::milliseconds(1'700'000'123'456)};
// The account: its own device is 7; its phone is device 0.
const OwnAccount kOwn{Jid("15551230000", JidServer::Pn, 0, 7), Jid("100200300", JidServer::Lid, 0, 7)};

const Jid kContact("15550001111", JidServer::Pn, 0, 3);
const Jid kGroup("120363000000000001", JidServer::Group);
const Jid kStatus("status", JidServer::Broadcast);

Node receipt(std::initializer_list<std::pair<std::string_view, std::string>> attrs, std::vector<Node> children = {}) {
  NodeBuilder b("receipt");
  b.attrs(attrs);
  if (!children.empty()) b.children(std::move(children));
  return b.build();
}

Node item(std::string_view key, std::string value) {
  return NodeBuilder("item").attrs({{key, std::move(value)}}).build();
}

ParsedReceipt parse(const Node& n) {
  auto parsed = parse_receipt(n, kOwn, kNow);
  EXPECT_TRUE(parsed);
  return parsed.value_or(ParsedReceipt{});
}

TEST(OwnAccount, AnyDeviceOfTheAccountIsOwnAndOnlyUnderItsIdentityKind) {
  struct Case {
    const char* name;
    Jid address;
    bool own;
  };
  const Case cases[] = {
      {"this device", Jid("15551230000", JidServer::Pn, 0, 7), true},
      {"the phone", Jid("15551230000", JidServer::Pn, 0, 0), true},
      {"another companion", Jid("15551230000", JidServer::Pn, 0, 12), true},
      {"hosted device of the number", Jid("15551230000", JidServer::Hosted, 0, 99), true},
      {"LID of the phone", Jid("100200300", JidServer::Lid, 0, 0), true},
      {"hosted LID", Jid("100200300", JidServer::HostedLid, 0, 99), true},
      {"the number's digits as a LID", Jid("15551230000", JidServer::Lid), false},
      {"a group with those digits", Jid("15551230000", JidServer::Group), false},
      {"a contact", kContact, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kOwn.is_own(c.address), c.own);
  }
  EXPECT_FALSE(OwnAccount{}.is_own(Jid("15551230000", JidServer::Pn)));
}

TEST(ReceiptParse, ListFormIdsAndTypes) {
  struct Case {
    const char* name;
    Node stanza;
    std::vector<std::string> ids;
    K type;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"no type, no children", receipt({{"id", "C"}, {"from", kContact.to_string()}}), {"C"}, K::Delivered});
  cases.push_back({"list then the stanza id",
                   receipt({{"id", "C"}, {"from", kContact.to_string()}, {"type", "read"}},
                           {NodeBuilder("list").children({item("id", "A"), item("id", "B")}).build()}),
                   {"A", "B", "C"},
                   K::Read});
  cases.push_back({"view: server ids only",
                   receipt({{"id", "C"}, {"from", kContact.to_string()}, {"type", "view"}},
                           {NodeBuilder("list").children({item("server_id", "7"), item("id", "x")}).build()}),
                   {"7"},
                   K::Other});
  cases.push_back(
      {"view without list", receipt({{"id", "C"}, {"from", kContact.to_string()}, {"type", "view"}}), {}, K::Other});
  cases.push_back({"lid feature-incapable is only sent",
                   receipt({{"id", "C"}, {"from", kContact.to_string()}},
                           {NodeBuilder("error").attrs({{"reason", "lid"}, {"type", "feature-incapable"}}).build()}),
                   {"C"},
                   K::Sent});
  cases.push_back({"lid reason without type stays delivered",
                   receipt({{"id", "C"}, {"from", kContact.to_string()}},
                           {NodeBuilder("error").attrs({{"reason", "lid"}}).build()}),
                   {"C"},
                   K::Delivered});
  cases.push_back({"empty type is a delivery",
                   receipt({{"id", "C"}, {"from", kContact.to_string()}, {"type", ""}}),
                   {"C"},
                   K::Delivered});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse(c.stanza);
    ASSERT_EQ(parsed.receipts.size(), 1u);
    EXPECT_EQ(parsed.receipts[0].message_ids, c.ids);
    EXPECT_EQ(parsed.receipts[0].receipt_type.kind(), c.type);
    EXPECT_FALSE(parsed.retry);
  }
  EXPECT_FALSE(parse_receipt(receipt({{"from", kContact.to_string()}}), kOwn, kNow));
}

TEST(ReceiptParse, TimeFromTheStanzaOrNow) {
  const auto at = [](std::string t) {
    return parse(receipt({{"id", "C"}, {"from", kContact.to_string()}, {"t", std::move(t)}})).receipts.at(0).timestamp;
  };
  EXPECT_EQ(at("1700000000"), Millis(std::chrono::seconds(1'700'000'000)));
  EXPECT_EQ(at("185480451503999"), Millis(std::chrono::seconds(185'480'451'503'999)));
  EXPECT_EQ(at("185480451504000"), kNow);
  EXPECT_EQ(at("soon"), kNow);
}

// The account's own devices read and play messages too: the phone's and every companion's receipts are
// the account's, so a chat read on the phone is read here.
TEST(ReceiptParse, OwnDevicesReceiptsBecomeSelfReceipts) {
  const std::string phone = Jid("15551230000", JidServer::Pn, 0, 0).to_string();
  struct Case {
    const char* name;
    Node stanza;
    K type;
    std::string chat;
    bool from_me;
    std::optional<std::string> peer;
  };
  std::vector<Case> cases;
  cases.push_back({"phone read a one-to-one chat",
                   receipt({{"id", "C"}, {"from", phone}, {"type", "read"}, {"recipient", kContact.to_string()}}),
                   K::ReadSelf, Jid("15550001111", JidServer::Pn).to_string(), true, kContact.to_string()});
  cases.push_back({"phone played in a one-to-one chat",
                   receipt({{"id", "C"}, {"from", phone}, {"type", "played"}, {"recipient", kContact.to_string()}}),
                   K::PlayedSelf, Jid("15550001111", JidServer::Pn).to_string(), true, kContact.to_string()});
  cases.push_back({"phone without a peer thread", receipt({{"id", "C"}, {"from", phone}, {"type", "read"}}), K::Read,
                   phone, false, std::nullopt});
  cases.push_back({"phone naming a group as the peer",
                   receipt({{"id", "C"}, {"from", phone}, {"type", "read"}, {"recipient", kGroup.to_string()}}),
                   K::Read, phone, false, std::nullopt});
  cases.push_back({"own device in a group",
                   receipt({{"id", "C"}, {"from", kGroup.to_string()}, {"participant", phone}, {"type", "read"}}),
                   K::ReadSelf, kGroup.to_string(), true, std::nullopt});
  cases.push_back(
      {"member of a group",
       receipt({{"id", "C"}, {"from", kGroup.to_string()}, {"participant", kContact.to_string()}, {"type", "read"}}),
       K::Read, kGroup.to_string(), false, std::nullopt});
  cases.push_back({"own status view",
                   receipt({{"id", "C"},
                            {"from", kStatus.to_string()},
                            {"participant", phone},
                            {"type", "read"},
                            {"recipient", kContact.to_string()}}),
                   K::ReadSelf, kStatus.to_string(), true, kContact.to_string()});
  cases.push_back({"contact's delivery", receipt({{"id", "C"}, {"from", kContact.to_string()}}), K::Delivered,
                   kContact.to_string(), false, std::nullopt});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse(c.stanza);
    ASSERT_EQ(parsed.receipts.size(), 1u);
    const auto& r = parsed.receipts[0];
    EXPECT_EQ(r.receipt_type.kind(), c.type);
    EXPECT_EQ(r.chat.to_string(), c.chat);
    EXPECT_EQ(r.is_from_me, c.from_me);
    EXPECT_EQ(r.peer_recipient ? std::optional(r.peer_recipient->to_string()) : std::nullopt, c.peer);
  }
}

TEST(ReceiptParse, IssuerAndItsPhoneNumber) {
  const Jid lid("555666777", JidServer::Lid, 0, 2);
  const auto parsed = parse(receipt({{"id", "C"},
                                     {"from", kGroup.to_string()},
                                     {"participant", lid.to_string()},
                                     {"participant_pn", kContact.to_string()},
                                     {"offline", "1"}}));
  const auto& r = parsed.receipts.at(0);
  EXPECT_EQ(r.sender, lid);
  ASSERT_TRUE(r.sender_alt);
  EXPECT_EQ(*r.sender_alt, kContact);
  EXPECT_TRUE(r.offline);
  // A phone-number issuer has no alternative; a status receipt without a person as participant is its own.
  const auto pn = parse(receipt({{"id", "C"},
                                 {"from", kGroup.to_string()},
                                 {"participant", kContact.to_string()},
                                 {"participant_pn", kContact.to_string()}}));
  EXPECT_FALSE(pn.receipts.at(0).sender_alt);
  const auto status = parse(receipt({{"id", "C"}, {"from", kStatus.to_string()}, {"participant", kGroup.to_string()}}));
  EXPECT_EQ(status.receipts.at(0).sender, kStatus);
}

TEST(ReceiptParse, AggregatedReceiptsOneRecordPerUser) {
  const std::string phone = Jid("15551230000", JidServer::Pn, 0, 0).to_string();
  auto user = [](std::initializer_list<std::pair<std::string_view, std::string>> a) {
    return NodeBuilder("user").attrs(a).build();
  };
  const auto parsed =
      parse(receipt({{"id", "S"}, {"from", kStatus.to_string()}, {"type", "read"}, {"t", "1700000000"}},
                    {NodeBuilder("participants")
                         .attrs({{"key", "K"}})
                         .children({user({{"jid", kContact.to_string()}}), user({{"jid", phone}, {"t", "1700000005"}}),
                                    user({{"t", "1"}}), user({{"jid", kContact.to_string()}, {"type", "retry"}})})
                         .build()}));
  ASSERT_EQ(parsed.receipts.size(), 3u);
  EXPECT_FALSE(parsed.retry);
  for (const auto& r : parsed.receipts) EXPECT_EQ(r.message_ids, std::vector<std::string>{"K"});
  EXPECT_EQ(parsed.receipts[0].receipt_type.kind(), K::Read);
  EXPECT_FALSE(parsed.receipts[0].is_from_me);
  EXPECT_EQ(parsed.receipts[1].receipt_type.kind(), K::ReadSelf);
  EXPECT_TRUE(parsed.receipts[1].is_from_me);
  EXPECT_EQ(parsed.receipts[1].timestamp, Millis(std::chrono::seconds(1'700'000'005)));
  EXPECT_EQ(parsed.receipts[0].timestamp, Millis(std::chrono::seconds(1'700'000'000)));
  EXPECT_EQ(parsed.receipts[2].receipt_type.kind(), K::Retry);  // published, never a retry task
}

TEST(ReceiptParse, ARetryReceiptIsForTheRetryHandling) {
  const auto parsed = parse(receipt({{"id", "R"}, {"from", kContact.to_string()}, {"type", "retry"}}));
  EXPECT_TRUE(parsed.retry);
  ASSERT_EQ(parsed.receipts.size(), 1u);
  EXPECT_EQ(parsed.receipts[0].receipt_type.kind(), K::Retry);
}

}  // namespace
}  // namespace orvalis::receive::receipt_test
