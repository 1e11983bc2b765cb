// Messages encrypted under the secret of an earlier message: "msmsg" children (bot replies among them),
// whose payload opens with a key derived from the referenced message's secret, and the secret-encrypted
// follow-ups a decrypted message carries (reactions, comments, message, event and poll edits, added poll
// options). The secret is looked for in the write-behind buffer, then the store, under the referenced
// sender and its other identity, then through the application's resolver. Nothing here throws or crashes
// on hostile input: every failure is a typed outcome with the reason the pipeline reports.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "message_schema/common.schema.h"
#include "message_schema/message.schema.h"
#include "orvalis/client/client.h"
#include "orvalis/errors/messaging_errors.h"
#include "orvalis/receive/message_secrets.h"
#include "orvalis/receive/prepared_message.h"
#include "orvalis/store/msg_secret_backend.h"
#include "orvalis/store/types.h"
#include "zadazi/binary/jid.h"
#include "zadazi/stanza/message_info.h"

namespace orvalis::receive {

// A secret found, with the time of the message that owns it (0 when unknown).
struct FoundSecret {
  store::MessageSecret secret;
  std::int64_t message_ts = 0;
};

// Where the secrets of referenced messages are looked up. Addresses are passed whole; keys use their text
// without device.
class SecretSources {
 public:
  virtual ~SecretSources() = default;
  [[nodiscard]] virtual std::optional<FoundSecret> buffered(std::string_view chat, std::string_view sender,
                                                            std::string_view id) const = 0;
  [[nodiscard]] virtual zadazi::runtime::Task<store::StoreResult<std::optional<FoundSecret>>> stored(
      std::string chat, std::string sender, std::string id) = 0;
  // The other identity (device 0) of a phone-number or LID address; none for other servers.
  [[nodiscard]] virtual zadazi::runtime::Task<store::StoreResult<std::optional<zadazi::binary::Jid>>> alternate(
      zadazi::binary::Jid address) = 0;
  // The application's resolver within its time limit; none when there is none, it has no answer or it
  // timed out.
  [[nodiscard]] virtual zadazi::runtime::Task<std::optional<store::MessageSecret>> original(zadazi::binary::Jid chat,
                                                                                            zadazi::binary::Jid sender,
                                                                                            std::string id) = 0;
};

// The application's own way to find the secret of a message the client never stored (configured on the
// receive path, asked within its time limit).
class OriginalMessageResolver {
 public:
  virtual ~OriginalMessageResolver() = default;
  [[nodiscard]] virtual zadazi::runtime::Task<std::optional<store::MessageSecret>> resolve(zadazi::binary::Jid chat,
                                                                                           zadazi::binary::Jid sender,
                                                                                           std::string id) = 0;
};

struct SecretNodeFailure {
  EncFailure reason = EncFailure::UnreadableSecretPayload;
  client::NackReason nack = client::NackReason::Kind::ParsingError;
};

struct OpenedSecretNode {
  message_schema::Message message;
  std::vector<std::uint8_t> plaintext;
};

using SecretNodeResult = std::variant<OpenedSecretNode, SecretNodeFailure>;

// One "msmsg" payload of the message: decoded, its secret found, opened (with the edit target id first
// for streamed bot edits, the message id as the fallback) and decoded as a `Message`.
[[nodiscard]] zadazi::runtime::Task<SecretNodeResult> open_secret_node(SecretSources& sources,
                                                                       const zadazi::stanza::MessageInfo& info,
                                                                       std::span<const std::uint8_t> ciphertext,
                                                                       const OwnAddresses& own);

// The kinds of secret-encrypted follow-ups.
enum class AddonKind : std::uint8_t {
  EventEdit = 0,
  MessageEdit = 1,
  PollEdit = 2,
  PollAddOption = 3,
  Reaction = 4,
  Comment = 5
};

inline constexpr std::int64_t kSecretEditWindowSeconds = 1200;

struct SecretEncryptedOutcome {
  enum class Kind : std::uint8_t { NoContent, MissingSecret, Dropped, Decrypted };
  Kind kind = Kind::NoContent;
  std::optional<AddonKind> addon;
  std::optional<message_schema::Message> message;  // Decrypted only
  std::optional<message_schema::MessageKey> edit_target;
  // The secret the decrypted message carries, to be kept (one or two entries).
  std::vector<store::MsgSecretEntry> secrets;
};

struct SecretSettings {
  client::MsgSecretRetention retention = client::MsgSecretRetention::ByKind;
  SecretLifetimes lifetimes;
  std::int64_t now_seconds = 0;
};

// The follow-up the message carries (Message fields 56, 71 and 82), decrypted and completed. A target key
// whose "remoteJid" or "participant" does not parse, or that names neither, is an error.
[[nodiscard]] zadazi::runtime::Task<std::expected<SecretEncryptedOutcome, std::string>> handle_secret_encrypted_message(
    SecretSources& sources, const message_schema::Message& message, const zadazi::stanza::MessageInfo& info,
    const OwnAddresses& own, const SecretSettings& settings);

}  // namespace orvalis::receive
