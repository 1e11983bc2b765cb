// Which chat a retry receipt concerns and which device asked, and how its count is read.
#include <gtest/gtest.h>

#include "orvalis/receive/receipt.h"
#include "orvalis/send/retry_handling.h"

namespace orvalis::send {
namespace {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::binary::Node;
using zadazi::binary::NodeBuilder;

const Jid kOwnPn("15551230000", JidServer::Pn, 0, 7);
const Jid kOwnLid("99887766", JidServer::Lid, 0, 7);

Node receipt(std::optional<Jid> recipient, std::optional<Jid> participant) {
  NodeBuilder b("receipt");
  b.attr_str_core("type", "retry");
  if (recipient) b.attr_jid_core("recipient", *recipient);
  if (participant) b.attr_jid_core("participant", *participant);
  return b.build();
}

TEST(RetryAddressing, TheChatAndTheAskingDeviceByWhereTheReceiptCameFrom) {
  const Jid contact3("15550100001", JidServer::Pn, 0, 3);
  const Jid group("120363000111", JidServer::Group);
  const Jid member("15550100002", JidServer::Pn, 0, 2);
  const Jid own_second("15551230000", JidServer::Pn, 0, 9);
  const Jid peer("15550100005", JidServer::Pn);
  const Jid bot_pn("13135550001", JidServer::Pn);
  struct Case {
    const char* name;
    Jid from;
    Jid envelope_sender;
    std::optional<Jid> recipient;
    std::optional<Jid> participant;
    std::optional<std::string> chat;  // none: ignored
    std::string sender;
    bool is_bot = false;
  };
  const Case cases[] = {
      {"contact's device 3", contact3, contact3, std::nullopt, std::nullopt, "15550100001@s.whatsapp.net",
       "15550100001:3@s.whatsapp.net"},
      {"group with participant", group, member, std::nullopt, Jid("15550100003", JidServer::Pn, 0, 1),
       "120363000111@g.us", "15550100003:1@s.whatsapp.net"},
      {"group without participant", group, member, std::nullopt, std::nullopt, "120363000111@g.us",
       "15550100002:2@s.whatsapp.net"},
      {"own device without recipient", own_second, own_second, std::nullopt, std::nullopt, std::nullopt, ""},
      {"own device with recipient", own_second, own_second, Jid("15550100005", JidServer::Pn, 0, 4), std::nullopt,
       "15550100005@s.whatsapp.net", "15551230000:9@s.whatsapp.net"},
      {"own LID device with recipient", Jid("99887766", JidServer::Lid, 0, 2), Jid("99887766", JidServer::Lid, 0, 2),
       peer, std::nullopt, "15550100005@s.whatsapp.net", "99887766:2@lid"},
      {"bot with recipient", bot_pn, bot_pn, peer, std::nullopt, "15550100005@s.whatsapp.net",
       "13135550001@s.whatsapp.net", true},
      {"contact with recipient", contact3, contact3, peer, std::nullopt, "15550100001@s.whatsapp.net",
       "15550100001:3@s.whatsapp.net"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = resolve_retry_addressing(c.from, c.envelope_sender, receipt(c.recipient, c.participant), kOwnPn,
                                              kOwnLid);
    ASSERT_EQ(got.has_value(), c.chat.has_value());
    if (!got) continue;
    EXPECT_EQ(got->chat.to_string(), *c.chat);
    EXPECT_EQ(got->sender.to_string(), c.sender);
    EXPECT_EQ(got->is_bot, c.is_bot);
  }
}

TEST(RetryAddressing, BotsAndTheirPrimaryDevice) {
  EXPECT_TRUE(is_retry_bot(Jid("13135550001", JidServer::Pn)));
  EXPECT_TRUE(is_retry_bot(Jid("1316555001", JidServer::Pn)));
  EXPECT_FALSE(is_retry_bot(Jid("13135550001", JidServer::Pn, 0, 1)));
  EXPECT_FALSE(is_retry_bot(Jid("1316555", JidServer::Pn)));
  EXPECT_TRUE(is_retry_bot(Jid("867051314767696", JidServer::Bot, 0, 3)));

  const Jid bot("867051314767696", JidServer::Bot);
  auto direct = resolve_retry_addressing(bot, bot, receipt(std::nullopt, std::nullopt), kOwnPn, kOwnLid);
  ASSERT_TRUE(direct);
  EXPECT_TRUE(direct->bot_marker);
  const Jid group("120363000111", JidServer::Group);
  auto in_group = resolve_retry_addressing(group, kOwnPn, receipt(std::nullopt, bot), kOwnPn, kOwnLid);
  ASSERT_TRUE(in_group);
  EXPECT_TRUE(in_group->bot_marker);
  const Jid list("1700000000", JidServer::Broadcast);
  auto in_list = resolve_retry_addressing(list, kOwnPn, receipt(std::nullopt, bot), kOwnPn, kOwnLid);
  ASSERT_TRUE(in_list);
  EXPECT_FALSE(in_list->bot_marker);  // only in a group
}

TEST(RetryAddressing, TheCountIsAnUnsignedByteOrOne) {
  const std::pair<std::optional<std::string>, std::uint8_t> cases[] = {
      {"1", 1}, {"+4", 4}, {"0", 0}, {"5", 5}, {"255", 255}, {"x", 1}, {"300", 1}, {"", 1}, {"-1", 1}, {"4a", 1},
      {std::nullopt, 1}};
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text.value_or("<absent>"));
    NodeBuilder retry("retry");
    if (text) retry.attr_string_core("count", *text);
    EXPECT_EQ(retry_count_of(retry.build()), expected);
  }
}

TEST(RetryAddressing, TheParsedRetryKeepsTheReceiptsChatAndRecipient) {
  client::Receipt r;
  r.chat = Jid("15551230000", JidServer::Pn, 0, 9);
  r.sender = r.chat;
  const Jid recipient("15550100005", JidServer::Pn);
  Node node = NodeBuilder("receipt").attr_jid_core("from", r.chat).attr_jid_core("recipient", recipient).build();
  auto retry = IncomingRetry::from_receipt(r, node, kOwnPn, kOwnLid);
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->chat.to_string(), "15550100005@s.whatsapp.net");
  EXPECT_EQ(retry->requester.to_string(), "15551230000:9@s.whatsapp.net");
  EXPECT_EQ(retry->receipt_chat, r.chat);
  ASSERT_TRUE(retry->recipient);
  EXPECT_EQ(*retry->recipient, recipient);
  EXPECT_FALSE(retry->requester_is_bot);

  Node bare = NodeBuilder("receipt").attr_jid_core("from", r.chat).build();
  EXPECT_FALSE(IncomingRetry::from_receipt(r, bare, kOwnPn, kOwnLid));
}

}  // namespace
}  // namespace orvalis::send
