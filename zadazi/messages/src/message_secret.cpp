#include "zadazi/messages/message_secret.h"

#include <fmt/format.h>

#include <boost/container/small_vector.hpp>

#include "message_schema/message.schema.h"
#include "message_schema/message_context_info.schema.h"
#include "message_schema/wire.h"
#include "zadazi/crypto/cipher.h"
#include "zadazi/crypto/hkdf.h"
#include "zadazi/crypto/random.h"
#include "zadazi/messages/message_helpers.h"
#include "zadazi/stanza/secret_errors.h"

namespace zadazi::messages {

namespace {

using message_schema::Message;

// Ordinary ids and addresses fit without a heap allocation.
using InfoBuffer = boost::container::small_vector<std::uint8_t, 128>;
using AadBuffer = boost::container::small_vector<std::uint8_t, 96>;

template <class Buffer>
void append(Buffer& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

DynError secret_length(std::size_t got) {
  return base::make_error("message_secret must be {} bytes, got {}", kMessageSecretLength, got);
}

AadBuffer associated_data(const MsgSecretContext& context) {
  AadBuffer aad;
  if (!binds_associated_data(context.use_case)) return aad;
  append(aad, context.target_id);
  aad.push_back(0);
  append(aad, context.author);
  return aad;
}

ByteView view_of(const AadBuffer& b) { return {b.data(), b.size()}; }

std::expected<std::vector<std::uint8_t>, DynError> decrypt_checked(ByteView ciphertext, ByteView iv, ByteView secret,
                                                                   MsgSecretUseCase use_case,
                                                                   std::string_view target_id,
                                                                   std::string_view target_sender,
                                                                   std::string_view author) {
  if (secret.size() != kMessageSecretLength) return std::unexpected(secret_length(secret.size()));
  return decrypt_addon(ciphertext, iv, secret, {target_id, target_sender, author, use_case});
}

}  // namespace

std::string_view label(MsgSecretUseCase use_case) noexcept {
  static constexpr std::string_view kLabels[] = {"Poll Vote",    "Enc Reaction",    "Enc Comment",
                                                 "Report Token", "Event Response",  "Event Edit",
                                                 "Poll Edit",    "Poll Add Option", "Message Edit"};
  return kLabels[static_cast<std::size_t>(use_case)];
}

bool binds_associated_data(MsgSecretUseCase use_case) noexcept {
  return use_case == MsgSecretUseCase::PollVote || use_case == MsgSecretUseCase::EventResponse;
}

std::expected<crypto::Secret32, DynError> derive_use_case_key(ByteView secret, const MsgSecretContext& context) {
  if (secret.size() != kMessageSecretLength)
    return std::unexpected(
        base::make_error("Invalid messageSecret size: expected {}, got {}", kMessageSecretLength, secret.size()));
  InfoBuffer info;
  append(info, context.target_id);
  append(info, context.target_sender);
  append(info, context.author);
  append(info, label(context.use_case));
  crypto::Secret32 key;
  if (auto r = crypto::hkdf_sha256({}, secret, {info.data(), info.size()}, key.span()); !r)
    return std::unexpected(stanza::hkdf_expand_failed(r.error().debug_string()));
  return key;
}

std::vector<std::uint8_t> use_case_associated_data(const MsgSecretContext& context) {
  const AadBuffer aad = associated_data(context);
  return {aad.begin(), aad.end()};
}

std::expected<std::vector<std::uint8_t>, DynError> decrypt_addon(ByteView ciphertext, ByteView iv, ByteView secret,
                                                                 const MsgSecretContext& context) {
  if (iv.size() != kAddonIvLength) return std::unexpected(stanza::invalid_iv_size(iv.size()));
  if (ciphertext.size() < kAddonTagLength)
    return std::unexpected(base::make_error("Encrypted payload too short: need at least {} bytes for tag, got {}",
                                            kAddonTagLength, ciphertext.size()));
  auto key = derive_use_case_key(secret, context);
  if (!key) return std::unexpected(std::move(key.error()));
  const AadBuffer aad = associated_data(context);
  std::vector<std::uint8_t> plaintext;
  plaintext.reserve(ciphertext.size() - kAddonTagLength);
  if (!crypto::aes256_gcm_decrypt(key->view(), iv, view_of(aad), ciphertext, plaintext))
    return std::unexpected(base::make_error("Addon GCM tag verification failed"));
  return plaintext;
}

std::expected<EncryptedAddon, DynError> encrypt_addon(ByteView plaintext, ByteView secret,
                                                      const MsgSecretContext& context) {
  auto key = derive_use_case_key(secret, context);
  if (!key) return std::unexpected(std::move(key.error()));
  const AadBuffer aad = associated_data(context);
  EncryptedAddon out;
  crypto::thread_rng_fill(out.iv);
  out.ciphertext.reserve(plaintext.size() + kAddonTagLength);
  if (auto r = crypto::aes256_gcm_encrypt(key->view(), out.iv, view_of(aad), plaintext, out.ciphertext); !r)
    return std::unexpected(base::make_error("AES-GCM encrypt failed: {}", crypto::debug_string(r.error())));
  return out;
}

std::vector<std::uint8_t> encode_poll_vote(std::span<const std::vector<std::uint8_t>> option_hashes) {
  std::vector<std::uint8_t> out;
  for (const auto& hash : option_hashes) {
    out.push_back(0x0A);
    message_schema::put_varint(out, hash.size());
    out.insert(out.end(), hash.begin(), hash.end());
  }
  return out;
}

std::expected<std::vector<std::vector<std::uint8_t>>, DynError> decode_poll_vote(ByteView payload) {
  using message_schema::WireType;
  std::vector<std::vector<std::uint8_t>> hashes;
  message_schema::Input in = payload;
  while (!in.empty()) {
    auto key = message_schema::protobuf_decode_key_slice(in);
    if (!key) return std::unexpected(DynError(key.error()));
    if (key->field_number == 1) {
      if (key->wire_type != WireType::kLen)
        return std::unexpected(DynError(message_schema::DecodeError::wire_type_mismatch(
            1, static_cast<std::uint8_t>(WireType::kLen), static_cast<std::uint8_t>(key->wire_type))));
      auto body = message_schema::read_length_delimited(in);
      if (!body) return std::unexpected(DynError(body.error()));
      hashes.emplace_back(body->begin(), body->end());
      continue;
    }
    if (auto r =
            message_schema::protobuf_skip_field(key->field_number, key->wire_type, in, message_schema::kDefaultDepth);
        !r)
      return std::unexpected(DynError(r.error()));
  }
  return hashes;
}

std::expected<EncryptedAddon, DynError> encrypt_poll_vote(std::span<const std::vector<std::uint8_t>> option_hashes,
                                                          ByteView secret, std::string_view target_id,
                                                          std::string_view target_sender, std::string_view author) {
  const std::vector<std::uint8_t> payload = encode_poll_vote(option_hashes);
  return encrypt_addon(payload, secret, {target_id, target_sender, author, MsgSecretUseCase::PollVote});
}

std::expected<std::vector<std::vector<std::uint8_t>>, DynError> decrypt_poll_vote(ByteView ciphertext, ByteView iv,
                                                                                  ByteView secret,
                                                                                  std::string_view target_id,
                                                                                  std::string_view target_sender,
                                                                                  std::string_view author) {
  auto plaintext =
      decrypt_checked(ciphertext, iv, secret, MsgSecretUseCase::PollVote, target_id, target_sender, author);
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));
  return decode_poll_vote(*plaintext);
}

std::expected<EncryptedAddon, DynError> encrypt_enc_reaction(std::string_view reaction, std::uint64_t sender_timestamp,
                                                             ByteView secret, std::string_view target_id,
                                                             std::string_view target_sender, std::string_view author) {
  if (secret.size() != kMessageSecretLength) return std::unexpected(secret_length(secret.size()));
  message_schema::ReactionMessage record;
  record.text = std::string(reaction);
  // The record's timestamp is a signed 64-bit field; the wire form of both is the same varint.
  record.sender_timestamp_ms = static_cast<std::int64_t>(sender_timestamp);
  crypto::WipingBytes payload(record.encode_to_vec());
  return encrypt_addon(payload.bytes, secret, {target_id, target_sender, author, MsgSecretUseCase::EncReaction});
}

std::expected<message_schema::ReactionMessage, DynError> decrypt_enc_reaction(ByteView ciphertext, ByteView iv,
                                                                              ByteView secret,
                                                                              std::string_view target_id,
                                                                              std::string_view target_sender,
                                                                              std::string_view author) {
  auto plaintext =
      decrypt_checked(ciphertext, iv, secret, MsgSecretUseCase::EncReaction, target_id, target_sender, author);
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));
  auto record = message_schema::ReactionMessage::decode(*plaintext);
  if (!record) return std::unexpected(DynError(record.error()));
  return std::move(*record);
}

std::expected<Message, DynError> decrypt_enc_comment(ByteView ciphertext, ByteView iv, ByteView secret,
                                                     std::string_view target_id, std::string_view target_sender,
                                                     std::string_view author) {
  auto plaintext =
      decrypt_checked(ciphertext, iv, secret, MsgSecretUseCase::EncComment, target_id, target_sender, author);
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));
  auto message = Message::decode(*plaintext);
  if (!message) return std::unexpected(DynError(message.error()));
  return std::move(*message);
}

std::expected<Message, DynError> decrypt_secret_encrypted(ByteView ciphertext, ByteView iv, ByteView secret,
                                                          MsgSecretUseCase use_case, std::string_view target_id,
                                                          std::string_view target_sender, std::string_view author) {
  if (iv.size() != kAddonIvLength)
    return std::unexpected(
        base::make_error("Invalid secret-encrypted IV length: expected {}, got {}", kAddonIvLength, iv.size()));
  auto plaintext = decrypt_addon(ciphertext, iv, secret, {target_id, target_sender, author, use_case});
  if (!plaintext) return std::unexpected(std::move(plaintext.error()));
  auto message = Message::decode(*plaintext);
  if (!message)
    return std::unexpected(
        base::make_error("Failed to decode inner secret-encrypted Message: {}", message.error().message()));
  return std::move(*message);
}

std::string BotMessageError::message() const {
  switch (kind) {
    case Kind::InvalidSecretLength:
      return fmt::format("invalid message secret length: expected {}, got {}", expected, actual);
    case Kind::InvalidIvLength:
      return fmt::format("invalid IV length: expected {}, got {}", expected, actual);
    case Kind::CiphertextTooShort:
      return fmt::format("ciphertext too short: need at least {} bytes, got {}", expected, actual);
    case Kind::KeyDerivation:
      return fmt::format("key derivation failed: {}", text);
    case Kind::DecryptFailed:
      break;
  }
  return "bot message decryption failed";
}

std::expected<std::vector<std::uint8_t>, BotMessageError> decrypt_bot_message(ByteView secret, ByteView iv,
                                                                              ByteView ciphertext,
                                                                              std::string_view target_id,
                                                                              std::string_view target_sender,
                                                                              std::string_view author) {
  using Kind = BotMessageError::Kind;
  if (iv.size() != kAddonIvLength)
    return std::unexpected(BotMessageError{Kind::InvalidIvLength, kAddonIvLength, iv.size(), {}});
  if (ciphertext.size() < kAddonTagLength)
    return std::unexpected(BotMessageError{Kind::CiphertextTooShort, kAddonTagLength, ciphertext.size(), {}});
  if (secret.size() != kMessageSecretLength)
    return std::unexpected(BotMessageError{Kind::InvalidSecretLength, kMessageSecretLength, secret.size(), {}});
  crypto::Secret32 k1;
  if (auto r = crypto::hkdf_sha256({}, secret, crypto::as_bytes("Bot Message"), k1.span()); !r)
    return std::unexpected(BotMessageError{Kind::KeyDerivation, 0, 0, std::string(r.error().message())});
  InfoBuffer info;
  append(info, target_id);
  append(info, target_sender);
  append(info, author);
  crypto::Secret32 k2;
  if (auto r = crypto::hkdf_sha256({}, k1.view(), {info.data(), info.size()}, k2.span()); !r)
    return std::unexpected(BotMessageError{Kind::KeyDerivation, 0, 0, std::string(r.error().message())});
  AadBuffer aad;
  append(aad, target_id);
  aad.push_back(0);
  append(aad, author);
  std::vector<std::uint8_t> plaintext;
  if (!crypto::aes256_gcm_decrypt(k2.view(), iv, view_of(aad), ciphertext, plaintext))
    return std::unexpected(BotMessageError{Kind::DecryptFailed, 0, 0, {}});
  return plaintext;
}

bool is_bot_traffic(const Message& message, bool bot_chat) {
  if (bot_chat) return true;
  if (message.message_context_info && message.message_context_info->field7) return true;
  const Message& inner = innermost(message);
  if (inner.message_context_info && inner.message_context_info->field7) return true;
  return mentions_bot(message);
}

MsgSecretKind message_secret_kind(const Message& message, bool bot_chat) {
  if (is_bot_traffic(message, bot_chat)) return MsgSecretKind::Bot;
  const Message& inner = innermost(message);
  if (inner.poll_creation_message || inner.poll_creation_message_60 || inner.poll_creation_message_64 ||
      inner.event_message)
    return MsgSecretKind::SecretBearing;
  return MsgSecretKind::Plain;
}

}  // namespace zadazi::messages
