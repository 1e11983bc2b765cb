#include "zadazi/send/padding.h"

#include <gtest/gtest.h>

#include <set>

#include "message_schema/message.schema.h"
#include "message_schema/message_context_info.schema.h"

namespace zadazi::send {
namespace {

using binary::Jid;
using binary::JidServer;

// Strips the padding as the receiver does; nothing when the padding is malformed.
std::optional<std::vector<std::uint8_t>> unpad(std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  const std::uint8_t n = bytes.back();
  if (n == 0 || n > 16 || n > bytes.size()) return std::nullopt;
  for (std::size_t i = bytes.size() - n; i < bytes.size(); ++i)
    if (bytes[i] != n) return std::nullopt;
  bytes.resize(bytes.size() - n);
  return bytes;
}

TEST(PaddingTest, LengthsCoverOneToSixteen) {
  std::set<int> seen;
  for (int i = 0; i < 2000; ++i) {
    const int n = random_pad_length();
    ASSERT_GE(n, 1);
    ASSERT_LE(n, 16);
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 16u);
  std::vector<std::uint8_t> one{7};
  append_padding(one, 1);
  EXPECT_EQ(one, (std::vector<std::uint8_t>{7, 1}));
  std::vector<std::uint8_t> sixteen;
  append_padding(sixteen, 16);
  EXPECT_EQ(sixteen, std::vector<std::uint8_t>(16, 0x10));
  std::vector<std::uint8_t> in_place{1, 2, 3};
  pad_message_bytes(in_place);
  EXPECT_EQ(unpad(in_place), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(PaddingTest, MessageWithAndWithoutContext) {
  message_schema::Message message;
  message.text = "hello";
  message_schema::MessageContextInfo context;
  context.message_secret = std::string(32, 's');

  for (int round = 0; round < 20; ++round) {
    const auto plain = marshal_padded_message(message);
    EXPECT_EQ(plain.capacity(), plain.size());  // one buffer of the exact size
    auto body = unpad(plain);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, message.encode_to_vec());

    const auto with = marshal_padded_message_with_context(message, &context);
    EXPECT_EQ(with.capacity(), with.size());
    auto with_body = unpad(with);
    ASSERT_TRUE(with_body.has_value());
    auto decoded = message_schema::Message::decode(*with_body);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->text, "hello");
    ASSERT_TRUE(decoded->message_context_info);
    EXPECT_EQ(decoded->message_context_info->message_secret, context.message_secret);

    const auto encoded = message.encode_to_vec();
    auto again = unpad(pad_encoded_message_with_context(encoded, &context));
    EXPECT_EQ(again, with_body);
    EXPECT_EQ(unpad(pad_encoded_message_with_context(encoded, nullptr)), encoded);
    EXPECT_EQ(unpad(marshal_padded_message_with_context(message, nullptr)), encoded);
  }
}

TEST(SendableDevicesTest, HostedAndDevice99AreSkipped) {
  const std::vector<Jid> devices{Jid("15551234567", JidServer::Pn, 0, 0), Jid("15551234567", JidServer::Pn, 0, 99),
                                 Jid("15551234567", JidServer::Hosted, 0, 1), Jid("77", JidServer::HostedLid, 0, 1),
                                 Jid("77", JidServer::Lid, 0, 4)};
  const auto out = sendable_device_addresses(devices);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], devices[0]);
  EXPECT_EQ(out[1], devices[4]);
}

TEST(BotTest, ChatsAndSenders) {
  const Jid human("15551234567", JidServer::Pn);
  const Jid bot_server("867051314767696", JidServer::Bot);
  const Jid bot_number("13135550002", JidServer::Pn);
  const Jid bot_number2("131655500123", JidServer::Pn);
  struct Case {
    Jid chat;
    Jid sender;
    bool involves;
  } cases[] = {
      {human, bot_server, true},
      {human, bot_number, true},
      {human, bot_number2, true},
      {bot_server, bot_server, false},
      {bot_number, bot_number, false},
      {human, human, false},
      {human, Jid("1313555", JidServer::Pn), true},                 // seven characters are enough
      {human, Jid("131355", JidServer::Pn), false},                 // too short
      {human, Jid("13135550002", JidServer::Pn, 0, 3), false},      // not device 0
      {human, Jid("13135550002", JidServer::Lid), false},           // not a phone-number user
      {Jid("13135550002", JidServer::Pn, 0, 2), bot_server, true},  // such a chat is no bot
      {Jid("1203630@g.us", JidServer::Group), bot_number, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat.to_string() + " / " + c.sender.to_string());
    EXPECT_EQ(involves_bot(c.chat, c.sender), c.involves);
  }
}

}  // namespace
}  // namespace zadazi::send
