#include "orvalis/receive/message_secrets.h"

#include <limits>

#include "message_schema/message_context_info.schema.h"
#include "zadazi/messages/message_secret.h"

namespace orvalis::receive {

namespace {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;

std::int64_t saturating_add(std::int64_t base, std::int64_t add) {
  if (add > 0 && base > std::numeric_limits<std::int64_t>::max() - add) return std::numeric_limits<std::int64_t>::max();
  return base + add;
}

store::SharedText text_of(const Jid& jid) { return std::make_shared<const std::string>(jid.to_non_ad_string()); }

}  // namespace

bool is_bot_chat(const Jid& chat) noexcept {
  if (chat.server == JidServer::Bot) return true;
  if (chat.server != JidServer::Pn || chat.device != 0) return false;
  const std::string_view user = chat.user.view();
  return (user.size() >= 7 && user.starts_with("1313555")) || (user.size() >= 9 && user.starts_with("131655500"));
}

std::vector<store::MsgSecretEntry> message_secret_entries(const message_schema::Message& message,
                                                          const zadazi::stanza::MessageInfo& info,
                                                          client::MsgSecretRetention retention,
                                                          const SecretLifetimes& lifetimes, std::int64_t now_seconds,
                                                          const OwnAddresses& own) {
  std::vector<store::MsgSecretEntry> out;
  const auto* context = message.message_context_info.get();
  if (context == nullptr || !context->message_secret || context->message_secret->size() != 32) return out;
  if (retention == client::MsgSecretRetention::Off) return out;
  const bool bot = is_bot_chat(info.chat);
  const auto kind = zadazi::messages::message_secret_kind(message, bot);
  if (retention == client::MsgSecretRetention::BotOnly && kind != zadazi::messages::MsgSecretKind::Bot) return out;

  const std::int64_t message_ts =
      std::chrono::duration_cast<std::chrono::seconds>(info.timestamp.time_since_epoch()).count();
  std::int64_t expires_at = 0;
  if (retention == client::MsgSecretRetention::ByKind) {
    const auto lifetime = kind == zadazi::messages::MsgSecretKind::Bot             ? lifetimes.bot
                          : kind == zadazi::messages::MsgSecretKind::SecretBearing ? lifetimes.secret_bearing
                                                                                   : lifetimes.plain;
    expires_at = saturating_add(message_ts > 0 ? message_ts : now_seconds, lifetime.count());
  }
  const auto& raw = *context->message_secret;
  const store::MessageSecret secret(
      std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(raw.data()), 32));
  const auto chat = text_of(info.chat);
  const auto id = std::make_shared<const std::string>(info.id.view());
  const auto sender = text_of(info.sender);
  out.push_back(store::MsgSecretEntry{chat, sender, id, secret, expires_at, std::max<std::int64_t>(message_ts, 0)});
  if (bot) {
    const auto& mine = info.chat.server == JidServer::Bot ? own.lid : own.pn;
    if (mine) {
      auto own_text = text_of(*mine);
      if (*own_text != *sender)
        out.push_back(store::MsgSecretEntry{chat, std::move(own_text), id, secret, expires_at, out.front().message_ts});
    }
  }
  return out;
}

}  // namespace orvalis::receive
