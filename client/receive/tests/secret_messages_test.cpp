// Messages opened with the secret of an earlier message: "msmsg" bot replies and the secret-encrypted
// follow-ups (reactions, comments, edits), against a fake set of secret sources.
#include "orvalis/receive/secret_messages.h"

#include <gtest/gtest.h>
#include <zadazi/runtime/test_runtime.h>

#include <functional>
#include <map>

#include "message_schema/common.schema.h"
#include "message_schema/control_message.schema.h"
#include "message_schema/message_context_info.schema.h"
#include "zadazi/crypto/cipher.h"
#include "zadazi/crypto/hkdf.h"
#include "zadazi/messages/message_secret.h"

namespace orvalis::receive {
namespace secret_messages_tests {

using message_schema::Message;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::runtime::Task;
using zadazi::stanza::MessageInfo;
namespace zm = zadazi::messages;

const Jid kOwnPn("15550001111", JidServer::Pn);
const Jid kOwnLid("77001", JidServer::Lid);
const Jid kBot("867051314767696", JidServer::Bot);
const Jid kFriend("15552223333", JidServer::Pn);
const Jid kFriendLid("88002", JidServer::Lid);

store::MessageSecret secret_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + i);
  return store::MessageSecret(std::span<const std::uint8_t, 32>(b));
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class FakeSources final : public SecretSources {
 public:
  std::map<std::string, FoundSecret> buffer, store;
  std::map<std::string, Jid> alternates;
  bool store_fails = false;
  std::optional<store::MessageSecret> resolver;
  int store_calls = 0, alternate_calls = 0, resolver_calls = 0;

  static std::string key(std::string_view chat, std::string_view sender, std::string_view id) {
    return std::string(chat) + "|" + std::string(sender) + "|" + std::string(id);
  }
  std::optional<FoundSecret> buffered(std::string_view chat, std::string_view sender,
                                      std::string_view id) const override {
    auto it = buffer.find(key(chat, sender, id));
    return it == buffer.end() ? std::nullopt : std::optional<FoundSecret>(it->second);
  }
  Task<store::StoreResult<std::optional<FoundSecret>>> stored(std::string chat, std::string sender,
                                                              std::string id) override {
    ++store_calls;
    if (store_fails) co_return std::unexpected(store::StoreError::validation("disk I/O error"));
    auto it = store.find(key(chat, sender, id));
    co_return it == store.end() ? std::nullopt : std::optional<FoundSecret>(it->second);
  }
  Task<store::StoreResult<std::optional<Jid>>> alternate(Jid address) override {
    ++alternate_calls;
    auto it = alternates.find(address.to_non_ad_string());
    co_return it == alternates.end() ? std::nullopt : std::optional<Jid>(it->second);
  }
  Task<std::optional<store::MessageSecret>> original(Jid, Jid, std::string) override {
    ++resolver_calls;
    co_return resolver;
  }
};

// A bot reply as the service seals it: the bot key, then one for (id, target sender, author), AES-GCM
// over (id, 0, author).
message_schema::MessageSecretMessage seal_bot_reply(const store::MessageSecret& secret, const Message& reply,
                                                    std::string_view id, std::string_view target,
                                                    std::string_view author) {
  std::array<std::uint8_t, 32> k1{}, k2{};
  EXPECT_TRUE(zadazi::crypto::hkdf_sha256({}, secret.view(), as_bytes("Bot Message"), k1));
  const std::string info = std::string(id) + std::string(target) + std::string(author);
  EXPECT_TRUE(zadazi::crypto::hkdf_sha256({}, k1, as_bytes(info), k2));
  const std::string aad = std::string(id) + std::string(1, '\0') + std::string(author);
  const std::array<std::uint8_t, 12> iv{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  const auto plain = reply.encode_to_vec();
  std::vector<std::uint8_t> sealed;
  EXPECT_TRUE(zadazi::crypto::aes256_gcm_encrypt(k2, iv, as_bytes(aad), plain, sealed));
  message_schema::MessageSecretMessage out;
  out.enc_iv = std::string(iv.begin(), iv.end());
  out.enc_payload = std::string(sealed.begin(), sealed.end());
  return out;
}

MessageInfo bot_reply_info() {
  MessageInfo info;
  info.chat = kBot;
  info.sender = kBot;
  info.id = zadazi::base::SmallString("REPLY1");
  info.meta_info.get_or_emplace().target_id = zadazi::stanza::SmallString("PROMPT1");
  return info;
}

Message text(std::string t) {
  Message m;
  m.text = std::move(t);
  return m;
}

struct Fixture {
  std::shared_ptr<zadazi::runtime::TestRuntime> rt = std::make_shared<zadazi::runtime::TestRuntime>();
  FakeSources sources;
  OwnAddresses own{kOwnPn, kOwnLid};

  SecretNodeResult open(const MessageInfo& info, const message_schema::MessageSecretMessage& payload) {
    const auto bytes = payload.encode_to_vec();
    return open_raw(info, bytes);
  }
  SecretNodeResult open_raw(const MessageInfo& info, std::span<const std::uint8_t> bytes) {
    auto out = rt->run(open_secret_node(sources, info, bytes, own));
    EXPECT_TRUE(out.has_value());
    return out ? std::move(*out) : SecretNodeResult{SecretNodeFailure{}};
  }
};

TEST(SecretNode, BotReplyUnderTheOwnLidFromTheBuffer) {
  Fixture f;
  const auto secret = secret_of(1);
  // No target sender in <meta>, sender on the bot server: the prompt was the account's own, under its LID.
  f.sources.buffer[FakeSources::key(kBot.to_non_ad_string(), kOwnLid.to_non_ad_string(), "PROMPT1")] = {secret, 0};
  const auto info = bot_reply_info();
  auto out = f.open(
      info, seal_bot_reply(secret, text("hi there"), "REPLY1", kOwnLid.to_non_ad_string(), kBot.to_non_ad_string()));
  ASSERT_TRUE(std::holds_alternative<OpenedSecretNode>(out));
  EXPECT_EQ(std::get<OpenedSecretNode>(out).message.text, "hi there");
  EXPECT_EQ(f.sources.store_calls, 0);
}

TEST(SecretNode, StreamedEditTriesTheEditTargetThenTheMessageId) {
  const auto secret = secret_of(2);
  struct Row {
    const char* what;
    std::string sealed_with;
    bool opens;
  } rows[] = {
      {"sealed with the edit target", "REPLY0", true},
      {"sealed with its own id", "REPLY1", true},
      {"sealed with neither", "OTHER", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    auto info = bot_reply_info();
    info.meta_info->target_sender_jid = kOwnPn;
    auto& bot = info.bot_info.get_or_emplace();
    bot.edit_type = zadazi::iq::BotEditType::Inner;
    bot.edit_target_id = zadazi::stanza::SmallString("REPLY0");
    f.sources.store[FakeSources::key(kBot.to_non_ad_string(), kOwnPn.to_non_ad_string(), "PROMPT1")] = {secret, 5};
    auto out = f.open(info, seal_bot_reply(secret, text("part"), row.sealed_with, kOwnPn.to_non_ad_string(),
                                           kBot.to_non_ad_string()));
    EXPECT_EQ(std::holds_alternative<OpenedSecretNode>(out), row.opens);
    if (!row.opens) {
      EXPECT_EQ(std::get<SecretNodeFailure>(out).reason, EncFailure::SecretOpenFailed);
    }
  }
}

TEST(SecretNode, Refusals) {
  using NK = client::NackReason::Kind;
  const auto secret = secret_of(3);
  const std::string chat = kBot.to_non_ad_string();
  const std::string own_lid = kOwnLid.to_non_ad_string();
  struct Row {
    const char* what;
    std::function<void(Fixture&, MessageInfo&, message_schema::MessageSecretMessage&)> edit;
    EncFailure reason;
    NK nack;
  } rows[] = {
      {"no iv", [](Fixture&, MessageInfo&, auto& p) { p.enc_iv.reset(); }, EncFailure::UnreadableSecretPayload,
       NK::ParsingError},
      {"no target id", [](Fixture&, MessageInfo& i, auto&) { i.meta_info->target_id.reset(); }, EncFailure::NoSecret,
       NK::MissingMessageSecret},
      {"no own LID to stand for the target", [](Fixture& f, MessageInfo&, auto&) { f.own.lid.reset(); },
       EncFailure::NoSecret, NK::MissingMessageSecret},
      {"no secret anywhere", [](Fixture& f, MessageInfo&, auto&) { f.sources.buffer.clear(); }, EncFailure::NoSecret,
       NK::MissingMessageSecret},
      {"store failure",
       [](Fixture& f, MessageInfo&, auto&) {
         f.sources.buffer.clear();
         f.sources.store_fails = true;
       },
       EncFailure::SecretLookupFailed, NK::MissingMessageSecret},
      {"short iv", [](Fixture&, MessageInfo&, auto& p) { p.enc_iv = std::string(4, 'x'); },
       EncFailure::UnreadableSecretPayload, NK::MissingMessageSecret},
      {"tampered payload", [](Fixture&, MessageInfo&, auto& p) { p.enc_payload->back() ^= 1; },
       EncFailure::SecretOpenFailed, NK::MissingMessageSecret},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    f.sources.buffer[FakeSources::key(chat, own_lid, "PROMPT1")] = {secret, 0};
    auto info = bot_reply_info();
    auto payload = seal_bot_reply(secret, text("x"), "REPLY1", own_lid, chat);
    row.edit(f, info, payload);
    auto out = f.open(info, payload);
    ASSERT_TRUE(std::holds_alternative<SecretNodeFailure>(out));
    EXPECT_EQ(std::get<SecretNodeFailure>(out).reason, row.reason);
    EXPECT_EQ(std::get<SecretNodeFailure>(out).nack.kind(), row.nack);
  }
}

TEST(SecretNode, StoreFailureSkipsTheAlternateBeforeTheResolver) {
  Fixture f;
  f.sources.store_fails = true;
  f.sources.resolver = secret_of(4);
  const auto info = bot_reply_info();
  auto out = f.open(
      info, seal_bot_reply(secret_of(4), text("late"), "REPLY1", kOwnLid.to_non_ad_string(), kBot.to_non_ad_string()));
  ASSERT_TRUE(std::holds_alternative<OpenedSecretNode>(out));
  EXPECT_EQ(f.sources.store_calls, 1);
  EXPECT_EQ(f.sources.alternate_calls, 1);  // only for the resolver
  EXPECT_EQ(f.sources.resolver_calls, 1);
}

TEST(SecretNode, UndecodablePayloadsAndPlaintexts) {
  Fixture f;
  const std::uint8_t junk[] = {0x0a, 0xff, 0xff};
  auto out = f.open_raw(bot_reply_info(), junk);
  ASSERT_TRUE(std::holds_alternative<SecretNodeFailure>(out));
  EXPECT_EQ(std::get<SecretNodeFailure>(out).reason, EncFailure::UnreadableSecretPayload);

  // A plaintext that is no Message: sealed bytes of a truncated field.
  const auto secret = secret_of(5);
  f.sources.buffer[FakeSources::key(kBot.to_non_ad_string(), kOwnLid.to_non_ad_string(), "PROMPT1")] = {secret, 0};
  Message bogus;
  bogus.text = std::string(40, 'a');
  auto payload = seal_bot_reply(secret, bogus, "REPLY1", kOwnLid.to_non_ad_string(), kBot.to_non_ad_string());
  // Reseal a cut encoding.
  auto bytes = bogus.encode_to_vec();
  bytes.resize(10);
  std::array<std::uint8_t, 32> k1{}, k2{};
  ASSERT_TRUE(zadazi::crypto::hkdf_sha256({}, secret.view(), as_bytes("Bot Message"), k1));
  const std::string info_text = "REPLY1" + kOwnLid.to_non_ad_string() + kBot.to_non_ad_string();
  ASSERT_TRUE(zadazi::crypto::hkdf_sha256({}, k1, as_bytes(info_text), k2));
  const std::string aad = "REPLY1" + std::string(1, '\0') + kBot.to_non_ad_string();
  std::vector<std::uint8_t> sealed;
  ASSERT_TRUE(zadazi::crypto::aes256_gcm_encrypt(k2, as_bytes(*payload.enc_iv), as_bytes(aad), bytes, sealed));
  payload.enc_payload = std::string(sealed.begin(), sealed.end());
  out = f.open(bot_reply_info(), payload);
  ASSERT_TRUE(std::holds_alternative<SecretNodeFailure>(out));
  EXPECT_EQ(std::get<SecretNodeFailure>(out).reason, EncFailure::HandlingFailed);
  EXPECT_EQ(std::get<SecretNodeFailure>(out).nack.kind(), client::NackReason::Kind::ParsingError);
}

// Follow-ups: a friend reacts to, comments on or edits a message.
MessageInfo friend_info(std::string id, std::int64_t seconds) {
  MessageInfo info;
  info.chat = kFriend;
  info.sender = Jid(std::string(kFriend.user.view()), JidServer::Pn, 0, 2);
  info.id = zadazi::stanza::SmallString(id);
  info.timestamp = zadazi::stanza::UtcTime(std::chrono::seconds(seconds));
  return info;
}

message_schema::EncAddonMessage sealed_addon(const std::vector<std::uint8_t>& plain, zm::MsgSecretUseCase use,
                                             const store::MessageSecret& secret, std::string_view target_id,
                                             const Jid& target, const Jid& author) {
  const auto target_text = target.to_non_ad_string();
  const auto author_text = author.to_non_ad_string();
  auto sealed = zm::encrypt_addon(plain, secret.view(), {target_id, target_text, author_text, use});
  EXPECT_TRUE(sealed);
  message_schema::EncAddonMessage out;
  out.enc_payload = std::string(sealed->ciphertext.begin(), sealed->ciphertext.end());
  out.enc_iv = std::string(sealed->iv.begin(), sealed->iv.end());
  return out;
}

struct FollowUp : Fixture {
  SecretSettings settings{client::MsgSecretRetention::ByKind, SecretLifetimes{}, 1'000'000};
  std::expected<SecretEncryptedOutcome, std::string> handle(const Message& m, const MessageInfo& info) {
    auto out = rt->run(handle_secret_encrypted_message(sources, m, info, own, settings));
    EXPECT_TRUE(out.has_value());
    return out ? std::move(*out) : std::unexpected(std::string("did not finish"));
  }
};

TEST(SecretEncrypted, ReactionGetsTheTargetKey) {
  FollowUp f;
  const auto secret = secret_of(6);
  // The account's own message, reacted to by the friend, stored under the account's phone number.
  f.sources.store[FakeSources::key(kFriend.to_non_ad_string(), kOwnPn.to_non_ad_string(), "MINE1")] = {secret, 10};
  auto sealed =
      zm::encrypt_enc_reaction("👍", 5, secret.view(), "MINE1", kOwnPn.to_non_ad_string(), kFriend.to_non_ad_string());
  ASSERT_TRUE(sealed);
  Message m;
  auto& addon = m.enc_addon_message.emplace();
  auto& key = addon.target_message_key.emplace();
  key.remote_jid = kFriend.to_string();
  key.from_me = true;
  key.id = "MINE1";
  addon.enc_payload = std::string(sealed->ciphertext.begin(), sealed->ciphertext.end());
  addon.enc_iv = std::string(sealed->iv.begin(), sealed->iv.end());
  auto out = f.handle(m, friend_info("R1", 20));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->kind, SecretEncryptedOutcome::Kind::Decrypted);
  ASSERT_TRUE(out->message && out->message->reaction_message);
  EXPECT_EQ(out->message->reaction_message->text, "👍");
  ASSERT_TRUE(out->message->reaction_message->key);
  EXPECT_EQ(out->message->reaction_message->key->id, "MINE1");
  EXPECT_EQ(out->message->reaction_message->key->from_me, true);
}

TEST(SecretEncrypted, MessageEditWindow) {
  const auto secret = secret_of(7);
  struct Row {
    const char* what;
    std::int64_t parent_ts;
    std::int64_t edit_ts;
    bool accepted;
  } rows[] = {
      {"at the window's end", 1000, 2200, false},
      {"one second earlier", 1000, 2199, true},
      {"no parent time", 0, 99999, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    FollowUp f;
    f.sources.buffer[FakeSources::key(kFriend.to_non_ad_string(), kFriend.to_non_ad_string(), "ORIG")] = {
        secret, row.parent_ts};
    Message edited;
    edited.protocol_message.emplace().edited_message.emplace().text = "fixed";
    edited.message_context_info.emplace().message_secret = std::string(32, 's');
    auto addon =
        sealed_addon(edited.encode_to_vec(), zm::MsgSecretUseCase::MessageEdit, secret, "ORIG", kFriend, kFriend);
    Message m;
    auto& s = m.secret_encrypted_message.emplace();
    s.target_message_key.emplace().id = "ORIG";
    s.target_message_key->remote_jid = kFriend.to_string();
    s.enc_payload = addon.enc_payload;
    s.enc_iv = addon.enc_iv;
    s.secret_enc_type = message_schema::SecretEncryptedMessage::MESSAGE_EDIT;
    auto out = f.handle(m, friend_info("E1", row.edit_ts));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->kind,
              row.accepted ? SecretEncryptedOutcome::Kind::Decrypted : SecretEncryptedOutcome::Kind::Dropped);
    if (!row.accepted) continue;
    // The edit's own secret is kept under the edited message's key, with the plain lifetime.
    ASSERT_EQ(out->secrets.size(), 1u);
    EXPECT_EQ(*out->secrets[0].msg_id, "ORIG");
    const std::int64_t base = row.parent_ts > 0 ? row.parent_ts : row.edit_ts;
    EXPECT_EQ(out->secrets[0].expires_at, base + SecretLifetimes{}.plain.count());
  }
}

TEST(SecretEncrypted, CommentUnderTheAlternateIdentityTakesTheOuterSecret) {
  FollowUp f;
  const auto secret = secret_of(8);
  // The commented message is kept under the friend's LID; the key names its phone number.
  f.sources.alternates[kFriend.to_non_ad_string()] = kFriendLid;
  f.sources.store[FakeSources::key(kFriend.to_non_ad_string(), kFriendLid.to_non_ad_string(), "POST")] = {secret, 0};
  Message comment;
  comment.text = "nice";
  auto addon =
      sealed_addon(comment.encode_to_vec(), zm::MsgSecretUseCase::EncComment, secret, "POST", kFriendLid, kFriendLid);
  Message m;
  m.enc_addon_message_71 = addon;
  auto& c = *m.enc_addon_message_71;
  c.target_message_key.emplace().id = "POST";
  c.target_message_key->participant = kFriend.to_string();
  m.message_context_info.emplace().message_secret = std::string(32, 'c');
  auto out = f.handle(m, friend_info("C1", 50));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->kind, SecretEncryptedOutcome::Kind::Decrypted);
  ASSERT_TRUE(out->message->message_context_info);
  EXPECT_EQ(out->message->message_context_info->message_secret, std::string(32, 'c'));
  // Kept under the comment's own key, for its author and the author's other identity.
  ASSERT_EQ(out->secrets.size(), 2u);
  EXPECT_EQ(*out->secrets[0].msg_id, "C1");
  EXPECT_EQ(*out->secrets[0].sender, kFriend.to_non_ad_string());
  EXPECT_EQ(*out->secrets[1].sender, kFriendLid.to_non_ad_string());
}

TEST(SecretEncrypted, MissingSecretBadKeysAndNoContent) {
  FollowUp f;
  Message m;
  auto& addon = m.enc_addon_message.emplace();
  addon.target_message_key.emplace().id = "X";
  addon.target_message_key->remote_jid = kFriend.to_string();
  addon.enc_payload = std::string(20, 'p');
  addon.enc_iv = std::string(12, 'i');
  auto missing = f.handle(m, friend_info("R2", 1));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, SecretEncryptedOutcome::Kind::MissingSecret);
  EXPECT_EQ(f.sources.resolver_calls, 1);

  addon.target_message_key->participant = "not@a@jid";
  auto bad = f.handle(m, friend_info("R3", 1));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("participant"), std::string::npos);
  addon.target_message_key->participant.reset();
  addon.target_message_key->remote_jid.reset();
  EXPECT_FALSE(f.handle(m, friend_info("R4", 1)));

  auto none = f.handle(text("plain"), friend_info("T1", 1));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind, SecretEncryptedOutcome::Kind::NoContent);
}

}  // namespace secret_messages_tests
}  // namespace orvalis::receive
