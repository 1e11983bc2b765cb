// Which entries a received message's secret becomes: the 32-byte rule, the retention modes, the expiry by
// kind from the message's time (or now), and the second entry under the account's own address in bot chats.
#include "orvalis/receive/message_secrets.h"

#include <gtest/gtest.h>

#include "message_schema/message_context_info.schema.h"

namespace orvalis::receive {
namespace {

using client::MsgSecretRetention;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kSent = 1'700'000'000;

message_schema::Message with_secret(std::size_t length) {
  message_schema::Message m;
  m.text = "hi";
  m.message_context_info.emplace().message_secret = std::string(length, '\x07');
  return m;
}

zadazi::stanza::MessageInfo envelope(Jid chat, Jid sender, std::int64_t seconds) {
  zadazi::stanza::MessageInfo info;
  info.chat = std::move(chat);
  info.sender = std::move(sender);
  info.id = zadazi::base::SmallString("M1");
  info.timestamp = zadazi::stanza::UtcTime(std::chrono::seconds(seconds));
  return info;
}

TEST(MessageSecretEntries, RetentionAndExpiry) {
  const SecretLifetimes lifetimes;
  const OwnAddresses own{Jid("15551230000", JidServer::Pn), Jid("90001", JidServer::Lid)};
  const auto direct = envelope(Jid("1444", JidServer::Pn), Jid("1444", JidServer::Pn, 0, 3), kSent);
  const auto untimed = envelope(Jid("1444", JidServer::Pn), Jid("1444", JidServer::Pn), 0);
  struct Case {
    const char* name;
    message_schema::Message message;
    const zadazi::stanza::MessageInfo* info;
    MsgSecretRetention retention;
    std::size_t entries;
    std::int64_t expires_at = 0;
  } cases[] = {
      {"no context", message_schema::Message{}, &direct, MsgSecretRetention::ByKind, 0},
      {"31 bytes", with_secret(31), &direct, MsgSecretRetention::ByKind, 0},
      {"by kind from the message time", with_secret(32), &direct, MsgSecretRetention::ByKind, 1,
       kSent + lifetimes.plain.count()},
      {"by kind from now without a time", with_secret(32), &untimed, MsgSecretRetention::ByKind, 1,
       kNow + lifetimes.plain.count()},
      {"kept for ever", with_secret(32), &direct, MsgSecretRetention::NoExpiry, 1, 0},
      {"not kept", with_secret(32), &direct, MsgSecretRetention::Off, 0},
      {"bot secrets only", with_secret(32), &direct, MsgSecretRetention::BotOnly, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = message_secret_entries(c.message, *c.info, c.retention, lifetimes, kNow, own);
    ASSERT_EQ(out.size(), c.entries);
    if (out.empty()) continue;
    EXPECT_EQ(out[0].expires_at, c.expires_at);
    EXPECT_EQ(*out[0].chat, "1444@s.whatsapp.net");
    EXPECT_EQ(*out[0].sender, "1444@s.whatsapp.net");  // without the device
    EXPECT_EQ(*out[0].msg_id, "M1");
  }
}

TEST(MessageSecretEntries, BotChatsAddTheOwnAddress) {
  const OwnAddresses own{Jid("15551230000", JidServer::Pn), Jid("90001", JidServer::Lid)};
  const auto bot = envelope(Jid("867051314767696", JidServer::Bot), Jid("867051314767696", JidServer::Bot), kSent);
  auto out = message_secret_entries(with_secret(32), bot, MsgSecretRetention::ByKind, {}, kNow, own);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(*out[1].sender, "90001@lid");
  // A number of the bot range in a phone-number chat: the own phone number.
  const auto pn_bot = envelope(Jid("13135550002", JidServer::Pn), Jid("13135550002", JidServer::Pn), kSent);
  out = message_secret_entries(with_secret(32), pn_bot, MsgSecretRetention::ByKind, {}, kNow, own);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(*out[1].sender, "15551230000@s.whatsapp.net");
  EXPECT_TRUE(is_bot_chat(Jid("131655500123", JidServer::Pn)));
  EXPECT_FALSE(is_bot_chat(Jid("13165550", JidServer::Pn)));
  EXPECT_FALSE(is_bot_chat(Jid("13135550002", JidServer::Pn, 0, 2)));
}

}  // namespace
}  // namespace orvalis::receive
