// The secret of a referenced message is looked up at most once per source and address, in the order the
// cheap sources first: the buffer never touches the store, and the resolver is asked only after both
// identities missed. A store failure is remembered so the node's reason tells a lookup failure from a
// secret that simply is not there.
#include "orvalis/receive/secret_messages.h"

#include <platform/log/log.h>

#include <boost/asio/awaitable.hpp>
#include <limits>

#include "message_schema/common.schema.h"
#include "message_schema/control_message.schema.h"
#include "message_schema/message_context_info.schema.h"
#include "zadazi/binary/error.h"
#include "zadazi/messages/message_secret.h"

namespace orvalis::receive {

namespace {

constexpr std::string_view kSecretLog = "orvalis::message::msg_secret";

using message_schema::Message;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::runtime::Task;
using zadazi::stanza::MessageInfo;
namespace zm = zadazi::messages;

std::string secret_log_id(const MessageInfo& info) { return zadazi::binary::redacted_id(info.id.view()); }

std::span<const std::uint8_t> secret_bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::int64_t secret_seconds_of(const MessageInfo& info) {
  return std::chrono::duration_cast<std::chrono::seconds>(info.timestamp.time_since_epoch()).count();
}

std::int64_t secret_expiry_add(std::int64_t base, std::int64_t add) {
  if (add > 0 && base > std::numeric_limits<std::int64_t>::max() - add) return std::numeric_limits<std::int64_t>::max();
  return base + add;
}

Jid without_device(const Jid& jid) { return Jid(std::string(jid.user.view()), jid.server); }

// The lookups of one referenced message: (chat, sender, id) under the sender and its other identity.
struct Lookup {
  SecretSources& sources;
  const MessageInfo& info;
  std::string chat;
  std::string id;
  bool lookup_failed = false;  // a store or alternate failure was met

  std::optional<FoundSecret> buffered(const Jid& sender) const {
    return sources.buffered(chat, sender.to_non_ad_string(), id);
  }
  // False when the store failed (logged, remembered).
  Task<bool> stored(const Jid& sender, std::optional<FoundSecret>& out, std::string_view what) {
    auto got = co_await sources.stored(chat, sender.to_non_ad_string(), id);
    if (!got) {
      platform::log::warn(kSecretLog, "[msg:{}] {}: {}", secret_log_id(info), what, got.error().message());
      lookup_failed = true;
      co_return false;
    }
    out = std::move(*got);
    co_return true;
  }
};

std::span<const std::uint8_t> secret_bytes(const FoundSecret& found) { return found.secret.view(); }

EncFailure reason_of(zm::BotMessageError::Kind kind) {
  using K = zm::BotMessageError::Kind;
  switch (kind) {
    case K::InvalidSecretLength:
    case K::KeyDerivation:
      return EncFailure::SecretLookupFailed;
    case K::InvalidIvLength:
    case K::CiphertextTooShort:
      return EncFailure::UnreadableSecretPayload;
    case K::DecryptFailed:
      break;
  }
  return EncFailure::SecretOpenFailed;
}

SecretNodeFailure refuse(EncFailure reason, client::NackReason nack) { return SecretNodeFailure{reason, nack}; }

}  // namespace

Task<SecretNodeResult> open_secret_node(SecretSources& sources, const MessageInfo& info,
                                        std::span<const std::uint8_t> ciphertext, const OwnAddresses& own) {
  using NK = client::NackReason::Kind;
  auto decoded = message_schema::MessageSecretMessage::decode(ciphertext);
  if (!decoded) {
    platform::log::warn(kSecretLog, "[msg:{}] failed to decode MessageSecretMessage: {}", secret_log_id(info),
                        decoded.error().message());
    co_return refuse(EncFailure::UnreadableSecretPayload, NK::ParsingError);
  }
  if (!decoded->enc_iv || !decoded->enc_payload) {
    platform::log::warn(kSecretLog, "[msg:{}] MessageSecretMessage missing enc_iv/enc_payload", secret_log_id(info));
    co_return refuse(EncFailure::UnreadableSecretPayload, NK::ParsingError);
  }
  const auto* meta = info.meta_info.get();
  std::optional<Jid> target_sender;
  if (meta && meta->target_sender_jid) {
    target_sender = *meta->target_sender_jid;
  } else {
    target_sender = info.sender.server == JidServer::Bot ? own.lid : own.pn;
  }
  if (!target_sender) {
    platform::log::warn(kSecretLog, "[msg:{}] msmsg: no target_sender resolvable", secret_log_id(info));
    co_return refuse(EncFailure::NoSecret, NK::MissingMessageSecret);
  }
  if (!meta || !meta->target_id) {
    platform::log::warn(kSecretLog, "[msg:{}] msmsg: <meta> missing target_id; cannot look up secret",
                        secret_log_id(info));
    co_return refuse(EncFailure::NoSecret, NK::MissingMessageSecret);
  }
  Lookup lookup{sources, info, info.chat.to_non_ad_string(), std::string(meta->target_id->view())};
  auto found = lookup.buffered(*target_sender);
  if (!found) {
    const bool answered = co_await lookup.stored(*target_sender, found, "backend error reading message_secret");
    if (answered && !found) {
      auto alternate = co_await sources.alternate(*target_sender);
      if (!alternate) {
        platform::log::warn(kSecretLog, "[msg:{}] msmsg: alternate lookup failed: {}", secret_log_id(info),
                            alternate.error().message());
        lookup.lookup_failed = true;
      } else if (*alternate) {
        found = lookup.buffered(**alternate);
        if (!found) (void)co_await lookup.stored(**alternate, found, "msmsg: alternate lookup failed");
      }
    }
  }
  if (!found) {
    auto alternate = co_await sources.alternate(*target_sender);
    if (!alternate) {
      platform::log::warn(kSecretLog, "[msg:{}] msmsg: alternate jid lookup failed: {}", secret_log_id(info),
                          alternate.error().message());
      lookup.lookup_failed = true;
    }
    if (auto resolved = co_await sources.original(info.chat, *target_sender, lookup.id))
      found = FoundSecret{std::move(*resolved), 0};
  }
  if (!found) {
    const auto level = info.is_group ? platform::log::Level::Debug : platform::log::Level::Warn;
    platform::log::log(level, kSecretLog,
                       "[msg:{}] msmsg: no message_secret stored for target_id={} (primary or alternate)",
                       secret_log_id(info), lookup.id);
    co_return refuse(lookup.lookup_failed ? EncFailure::SecretLookupFailed : EncFailure::NoSecret,
                     NK::MissingMessageSecret);
  }

  // Streamed bot edits are keyed to the message they edit.
  std::string primary(info.id.view());
  std::optional<std::string> fallback;
  if (const auto* bot = info.bot_info.get();
      bot && bot->edit_target_id && bot->edit_type &&
      (*bot->edit_type == zadazi::iq::BotEditType::Inner || *bot->edit_type == zadazi::iq::BotEditType::Last)) {
    primary = std::string(bot->edit_target_id->view());
    if (primary != info.id.view()) fallback = std::string(info.id.view());
  }
  const std::string target_text = target_sender->to_non_ad_string();
  const std::string author = info.sender.to_non_ad_string();
  auto open = [&](const std::string& id) {
    return zm::decrypt_bot_message(secret_bytes(*found), secret_bytes_of(*decoded->enc_iv),
                                   secret_bytes_of(*decoded->enc_payload), id, target_text, author);
  };
  auto plaintext = open(primary);
  if (!plaintext && fallback) {
    plaintext = open(*fallback);
    if (!plaintext)
      platform::log::warn(kSecretLog, "[msg:{}] msmsg AES-GCM open failed both attempts (primary={}, fallback={})",
                          secret_log_id(info), primary, *fallback);
  } else if (!plaintext) {
    platform::log::warn(kSecretLog, "[msg:{}] msmsg AES-GCM open failed and no fallback msg_id: {}",
                        secret_log_id(info), plaintext.error().message());
  }
  if (!plaintext) co_return refuse(reason_of(plaintext.error().kind), NK::MissingMessageSecret);
  auto message = Message::decode(std::span<const std::uint8_t>(plaintext->data(), plaintext->size()));
  if (!message) {
    platform::log::warn(kSecretLog, "[msg:{}] msmsg plaintext is not a Message proto: {}", secret_log_id(info),
                        message.error().message());
    co_return refuse(EncFailure::HandlingFailed, NK::ParsingError);
  }
  platform::log::info(kSecretLog, "[msg:{}] Successfully decrypted msmsg bot reply from {}", secret_log_id(info),
                      info.sender.to_string());
  co_return OpenedSecretNode{std::move(*message), std::move(*plaintext)};
}

namespace {

struct Addon {
  AddonKind kind;
  const message_schema::MessageKey* key;
  const std::string* payload;
  const std::string* iv;
};

std::optional<Addon> addon_of(const Message& m) {
  if (const auto& r = m.enc_addon_message; r && r->target_message_key && r->enc_payload && r->enc_iv)
    return Addon{AddonKind::Reaction, r->target_message_key.get(), &*r->enc_payload, &*r->enc_iv};
  if (const auto& c = m.enc_addon_message_71; c && c->target_message_key && c->enc_payload && c->enc_iv)
    return Addon{AddonKind::Comment, c->target_message_key.get(), &*c->enc_payload, &*c->enc_iv};
  if (const auto& s = m.secret_encrypted_message;
      s && s->target_message_key && s->enc_payload && s->enc_iv && s->secret_enc_type) {
    using T = message_schema::SecretEncryptedMessage;
    std::optional<AddonKind> kind;
    switch (*s->secret_enc_type) {
      case T::EVENT_EDIT:
        kind = AddonKind::EventEdit;
        break;
      case T::MESSAGE_EDIT:
        kind = AddonKind::MessageEdit;
        break;
      case T::POLL_EDIT:
        kind = AddonKind::PollEdit;
        break;
      case T::POLL_ADD_OPTION:
        kind = AddonKind::PollAddOption;
        break;
      default:
        break;
    }
    if (kind) return Addon{*kind, s->target_message_key.get(), &*s->enc_payload, &*s->enc_iv};
  }
  return std::nullopt;
}

std::string_view kind_name(AddonKind kind) {
  switch (kind) {
    case AddonKind::EventEdit:
      return "EVENT_EDIT";
    case AddonKind::MessageEdit:
      return "MESSAGE_EDIT";
    case AddonKind::PollEdit:
      return "POLL_EDIT";
    case AddonKind::PollAddOption:
      return "POLL_ADD_OPTION";
    case AddonKind::Reaction:
      return "REACTION";
    case AddonKind::Comment:
      return "COMMENT";
  }
  return "UNKNOWN";
}

// The account's own address as this message names it.
std::optional<Jid> own_address(const MessageInfo& info, const OwnAddresses& own) {
  if (info.is_from_me) return without_device(info.sender);
  using Mode = zadazi::stanza::AddressingMode;
  bool lid_first = info.sender.server == JidServer::Lid || info.chat.server == JidServer::Lid;
  if (info.addressing_mode) lid_first = *info.addressing_mode == Mode::Lid;
  const auto& first = lid_first ? own.lid : own.pn;
  const auto& second = lid_first ? own.pn : own.lid;
  if (first) return without_device(*first);
  if (second) return without_device(*second);
  return std::nullopt;
}

std::expected<Jid, std::string> target_sender_of(const Addon& addon, const MessageInfo& info, const OwnAddresses& own) {
  if (addon.kind == AddonKind::MessageEdit) return without_device(info.sender);  // only the author edits
  const auto& key = *addon.key;
  if (key.participant) {
    auto parsed = zadazi::binary::parse_jid(*key.participant);
    if (!parsed) return std::unexpected("secret-encrypted target key has an invalid participant");
    return without_device(*parsed);
  }
  if (key.from_me.value_or(false)) {
    if (auto mine = own_address(info, own)) return *mine;
  }
  if (!key.remote_jid) return std::unexpected("secret-encrypted target key has neither remoteJid nor participant");
  auto parsed = zadazi::binary::parse_jid(*key.remote_jid);
  if (!parsed) return std::unexpected("secret-encrypted target key has an invalid remoteJid");
  return without_device(*parsed);
}

std::expected<Message, zadazi::base::DynError> open_addon(const Addon& addon, const FoundSecret& found,
                                                          std::string_view target_id, std::string_view target_sender,
                                                          std::string_view author) {
  const auto payload = secret_bytes_of(*addon.payload);
  const auto iv = secret_bytes_of(*addon.iv);
  const auto secret = found.secret.view();
  using U = zm::MsgSecretUseCase;
  switch (addon.kind) {
    case AddonKind::Reaction: {
      auto reaction = zm::decrypt_enc_reaction(payload, iv, secret, target_id, target_sender, author);
      if (!reaction) return std::unexpected(std::move(reaction.error()));
      Message out;
      out.reaction_message = std::move(*reaction);
      return out;
    }
    case AddonKind::Comment:
      return zm::decrypt_enc_comment(payload, iv, secret, target_id, target_sender, author);
    case AddonKind::EventEdit:
      return zm::decrypt_secret_encrypted(payload, iv, secret, U::EventEdit, target_id, target_sender, author);
    case AddonKind::MessageEdit:
      return zm::decrypt_secret_encrypted(payload, iv, secret, U::MessageEdit, target_id, target_sender, author);
    case AddonKind::PollEdit:
      return zm::decrypt_secret_encrypted(payload, iv, secret, U::PollEdit, target_id, target_sender, author);
    case AddonKind::PollAddOption:
      return zm::decrypt_secret_encrypted(payload, iv, secret, U::PollAddOption, target_id, target_sender, author);
  }
  return std::unexpected(zadazi::base::make_error("unknown addon kind"));
}

Task<std::optional<Jid>> alternate_or_none(SecretSources& sources, const Jid& address, const MessageInfo& info) {
  auto alternate = co_await sources.alternate(address);
  if (!alternate) {
    platform::log::warn(kSecretLog, "[msg:{}] secret_encrypted_message alternate secret lookup failed: {}",
                        secret_log_id(info), alternate.error().message());
    co_return std::nullopt;
  }
  co_return std::move(*alternate);
}

}  // namespace

Task<std::expected<SecretEncryptedOutcome, std::string>> handle_secret_encrypted_message(
    SecretSources& sources, const Message& message, const MessageInfo& info, const OwnAddresses& own,
    const SecretSettings& settings) {
  using Kind = SecretEncryptedOutcome::Kind;
  const auto addon = addon_of(message);
  if (!addon) co_return SecretEncryptedOutcome{};
  auto target_sender = target_sender_of(*addon, info, own);
  if (!target_sender) co_return std::unexpected(std::move(target_sender.error()));
  SecretEncryptedOutcome out;
  out.addon = addon->kind;
  const std::string target_id = addon->key->id.value_or(std::string());
  Lookup lookup{sources, info, info.chat.to_non_ad_string(), target_id};
  const auto target_alt = co_await alternate_or_none(sources, *target_sender, info);

  auto found = lookup.buffered(*target_sender);
  if (!found && target_alt) found = lookup.buffered(*target_alt);
  if (!found) {
    constexpr std::string_view kWhat = "backend error reading secret_encrypted_message secret";
    if (co_await lookup.stored(*target_sender, found, kWhat) && !found && target_alt)
      (void)co_await lookup.stored(*target_alt, found, kWhat);
  }
  if (!found) {
    if (auto resolved = co_await sources.original(info.chat, *target_sender, target_id))
      found = FoundSecret{std::move(*resolved), 0};
  }
  if (!found) {
    out.kind = Kind::MissingSecret;
    co_return out;
  }

  const Jid author = without_device(info.sender);
  const auto author_alt = co_await alternate_or_none(sources, author, info);
  std::optional<zadazi::base::DynError> first_error;
  std::optional<Message> opened;
  const std::optional<Jid> senders[] = {*target_sender, target_alt};
  const std::optional<Jid> authors[] = {author, author_alt};
  for (const auto& a : authors) {
    for (const auto& s : senders) {
      if (opened || !a || !s) continue;
      auto tried = open_addon(*addon, *found, target_id, s->to_non_ad_string(), a->to_non_ad_string());
      if (tried) {
        opened = std::move(*tried);
      } else if (!first_error) {
        first_error = std::move(tried.error());
      }
    }
  }
  if (!opened) {
    platform::log::warn(kSecretLog, "[msg:{}] secret_encrypted_message {} decrypt failed: {}", secret_log_id(info),
                        kind_name(addon->kind), first_error ? first_error->message() : std::string("no attempt"));
    out.kind = Kind::Dropped;
    co_return out;
  }

  const std::int64_t own_ts = secret_seconds_of(info);
  switch (addon->kind) {
    case AddonKind::Reaction:
      if (opened->reaction_message && !opened->reaction_message->key) opened->reaction_message->key = *addon->key;
      break;
    case AddonKind::Comment: {
      const auto* outer = message.message_context_info.get();
      if (outer && outer->message_secret) {
        auto& context = opened->message_context_info.get_or_insert_default();
        if (!context.message_secret) context.message_secret = *outer->message_secret;
      }
      break;
    }
    case AddonKind::MessageEdit:
      if (found->message_ts > 0 && own_ts >= found->message_ts + kSecretEditWindowSeconds) {
        platform::log::debug(kSecretLog,
                             "[msg:{}] secret edit authored outside the {}s window (editTs={}, parentTs={}); dropping",
                             secret_log_id(info), kSecretEditWindowSeconds, own_ts, found->message_ts);
        out.kind = Kind::Dropped;
        co_return out;
      }
      if (!opened->protocol_message || !opened->protocol_message->edited_message) {
        platform::log::warn(kSecretLog, "[msg:{}] decrypted MESSAGE_EDIT missing protocol_message.edited_message",
                            secret_log_id(info));
        out.kind = Kind::Dropped;
        co_return out;
      }
      break;
    default:
      break;
  }

  // The follow-up's own secret, keyed as later follow-ups will look for it.
  const auto* carried = opened->message_context_info.get();
  const bool keeps = settings.retention == client::MsgSecretRetention::ByKind ||
                     settings.retention == client::MsgSecretRetention::NoExpiry;
  if (keeps && carried && carried->message_secret && carried->message_secret->size() == zm::kMessageSecretLength) {
    const bool comment = addon->kind == AddonKind::Comment;
    const auto lifetime =
        comment || addon->kind == AddonKind::MessageEdit ? settings.lifetimes.plain : settings.lifetimes.secret_bearing;
    const std::int64_t message_ts = comment ? own_ts : (found->message_ts > 0 ? found->message_ts : own_ts);
    const std::int64_t expires_at =
        settings.retention == client::MsgSecretRetention::NoExpiry
            ? 0
            : secret_expiry_add(message_ts > 0 ? message_ts : settings.now_seconds, lifetime.count());
    const store::MessageSecret secret(
        std::span<const std::uint8_t, 32>(secret_bytes_of(*carried->message_secret).first<32>()));
    const auto chat = std::make_shared<const std::string>(lookup.chat);
    const auto id = std::make_shared<const std::string>(comment ? std::string(info.id.view()) : target_id);
    const Jid& keyed = comment ? author : *target_sender;
    const auto& keyed_alt = comment ? author_alt : target_alt;
    out.secrets.push_back(store::MsgSecretEntry{chat, std::make_shared<const std::string>(keyed.to_non_ad_string()), id,
                                                secret, expires_at, std::max<std::int64_t>(message_ts, 0)});
    if (keyed_alt)
      out.secrets.push_back(store::MsgSecretEntry{chat,
                                                  std::make_shared<const std::string>(keyed_alt->to_non_ad_string()),
                                                  id, secret, expires_at, std::max<std::int64_t>(message_ts, 0)});
  }
  out.edit_target = *addon->key;
  out.message = std::move(opened);
  out.kind = Kind::Decrypted;
  co_return out;
}

}  // namespace orvalis::receive
