// Message-secret cryptography. A message that can receive follow-ups (a poll, an event, a message that may
// be reacted to, edited or commented on, a prompt to a bot) carries a 32-byte secret; whoever holds it
// derives a key per use case, per target message and per author (HKDF-SHA256) and encrypts the follow-up
// ("addon") with AES-256-GCM under it. Every operation is a pure function of its arguments; failures are
// text errors of fixed wording and never leave partial plaintext behind.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zadazi/base/dyn_error.h"
#include "zadazi/crypto/secret.h"

namespace message_schema {
struct Message;
struct ReactionMessage;
}  // namespace message_schema

namespace zadazi::messages {

using base::DynError;
using crypto::ByteView;

inline constexpr std::size_t kMessageSecretLength = 32;
inline constexpr std::size_t kAddonIvLength = 12;
inline constexpr std::size_t kAddonTagLength = 16;

enum class MsgSecretUseCase : std::uint8_t {
  PollVote = 0,
  EncReaction = 1,
  EncComment = 2,
  ReportToken = 3,
  EventResponse = 4,
  EventEdit = 5,
  PollEdit = 6,
  PollAddOption = 7,
  MessageEdit = 8,
};
// "Poll Vote", "Enc Reaction", ...: the bytes appended to the key-derivation info.
[[nodiscard]] std::string_view label(MsgSecretUseCase use_case) noexcept;
// Poll votes and event responses authenticate the target id, a zero byte and the author.
[[nodiscard]] bool binds_associated_data(MsgSecretUseCase use_case) noexcept;

// What binds a derived key to one follow-up. The addresses are text forms without agent and device.
struct MsgSecretContext {
  std::string_view target_id;      // the id of the message that owns the secret
  std::string_view target_sender;  // who sent that message
  std::string_view author;         // who writes the follow-up
  MsgSecretUseCase use_case = MsgSecretUseCase::PollVote;
};

struct EncryptedAddon {
  std::vector<std::uint8_t> ciphertext;  // the 16-byte tag at its end
  std::array<std::uint8_t, kAddonIvLength> iv{};
};

[[nodiscard]] std::expected<crypto::Secret32, DynError> derive_use_case_key(ByteView secret,
                                                                            const MsgSecretContext& context);
[[nodiscard]] std::vector<std::uint8_t> use_case_associated_data(const MsgSecretContext& context);

[[nodiscard]] std::expected<std::vector<std::uint8_t>, DynError> decrypt_addon(ByteView ciphertext, ByteView iv,
                                                                               ByteView secret,
                                                                               const MsgSecretContext& context);
// The IV is drawn from the thread's secure generator.
[[nodiscard]] std::expected<EncryptedAddon, DynError> encrypt_addon(ByteView plaintext, ByteView secret,
                                                                    const MsgSecretContext& context);

// Poll votes: the SHA-256 of each selected option's text.
[[nodiscard]] std::vector<std::uint8_t> encode_poll_vote(std::span<const std::vector<std::uint8_t>> option_hashes);
[[nodiscard]] std::expected<std::vector<std::vector<std::uint8_t>>, DynError> decode_poll_vote(ByteView payload);
[[nodiscard]] std::expected<EncryptedAddon, DynError> encrypt_poll_vote(
    std::span<const std::vector<std::uint8_t>> option_hashes, ByteView secret, std::string_view target_id,
    std::string_view target_sender, std::string_view author);
[[nodiscard]] std::expected<std::vector<std::vector<std::uint8_t>>, DynError> decrypt_poll_vote(
    ByteView ciphertext, ByteView iv, ByteView secret, std::string_view target_id, std::string_view target_sender,
    std::string_view author);

[[nodiscard]] std::expected<EncryptedAddon, DynError> encrypt_enc_reaction(std::string_view reaction,
                                                                           std::uint64_t sender_timestamp,
                                                                           ByteView secret, std::string_view target_id,
                                                                           std::string_view target_sender,
                                                                           std::string_view author);
[[nodiscard]] std::expected<message_schema::ReactionMessage, DynError> decrypt_enc_reaction(
    ByteView ciphertext, ByteView iv, ByteView secret, std::string_view target_id, std::string_view target_sender,
    std::string_view author);
[[nodiscard]] std::expected<message_schema::Message, DynError> decrypt_enc_comment(ByteView ciphertext, ByteView iv,
                                                                                   ByteView secret,
                                                                                   std::string_view target_id,
                                                                                   std::string_view target_sender,
                                                                                   std::string_view author);
[[nodiscard]] std::expected<message_schema::Message, DynError> decrypt_secret_encrypted(
    ByteView ciphertext, ByteView iv, ByteView secret, MsgSecretUseCase use_case, std::string_view target_id,
    std::string_view target_sender, std::string_view author);

struct BotMessageError {
  enum class Kind : std::uint8_t {
    InvalidSecretLength,
    InvalidIvLength,
    CiphertextTooShort,
    KeyDerivation,
    DecryptFailed
  };
  Kind kind = Kind::DecryptFailed;
  std::size_t expected = 0;  // the three length kinds
  std::size_t actual = 0;
  std::string text;  // KeyDerivation

  [[nodiscard]] std::string message() const;
  friend bool operator==(const BotMessageError&, const BotMessageError&) = default;
};
[[nodiscard]] std::expected<std::vector<std::uint8_t>, BotMessageError> decrypt_bot_message(
    ByteView secret, ByteView iv, ByteView ciphertext, std::string_view target_id, std::string_view target_sender,
    std::string_view author);

// What secret handling an outgoing message needs; the receive path keeps a secret for a time by it.
enum class MsgSecretKind : std::uint8_t { Plain = 0, SecretBearing = 1, Bot = 2 };
[[nodiscard]] bool is_bot_traffic(const message_schema::Message& message, bool bot_chat);
[[nodiscard]] MsgSecretKind message_secret_kind(const message_schema::Message& message, bool bot_chat);

}  // namespace zadazi::messages
