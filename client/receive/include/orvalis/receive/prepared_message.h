// Classification of a received "message" stanza: the envelope read once, the "enc" children sorted into the
// session ("pkmsg", "msg"), group ("skmsg") and secret ("msmsg") lists in document order, the device identity,
// the retry count and the report-failures mark. Pure: the stanza and the account's two addresses in, a
// prepared message or the way the stanza is finished out (a nack with its reason, a transport
// acknowledgement, or a drop), never a crash on hostile input.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvalis/errors/messaging_errors.h"
#include "zadazi/base/bytes.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"
#include "zadazi/stanza/message_info.h"
#include "zadazi/store/signal_operations.h"

namespace orvalis::receive {

using client::NackReason;
using zadazi::store::EncType;

inline constexpr std::uint8_t kMaxRetryCount = 5;
// Ciphertexts larger than this are refused before any decryption (a message stanza is far smaller).
inline constexpr std::size_t kMaxEncBytes = 4 * 1024 * 1024;

// "pkmsg", "msg", "skmsg", "msmsg".
[[nodiscard]] std::string_view enc_type_name(EncType type) noexcept;

// Why an enc node was not processed (the reason byte of ClientEvent::GroupDecryptFailure).
enum class EncFailure : std::uint8_t {
  MissingType = 0,  // no "type", or no content
  UnknownType = 1,
  UnreadableSecretPayload = 2,
  CompanionIdentity = 6,
  SecretOpenFailed = 7,
  NoSecret = 9,
  SecretLookupFailed = 12,
  HandlingFailed = 13,
  LeftForRedelivery = 14,
};

// An enc child the classification skipped.
struct SkippedEnc {
  std::uint32_t position = 0;
  std::optional<std::string> type;  // none when the child had none
  EncFailure reason = EncFailure::MissingType;
};

struct EncNode {
  EncType type = EncType::Msg;
  std::uint32_t position = 0;  // index among the gathered "enc" children
  zadazi::base::Bytes ciphertext;
};

struct PreparedMessage {
  std::shared_ptr<zadazi::stanza::MessageInfo> info;
  std::vector<EncNode> session_nodes;
  std::vector<EncNode> group_nodes;
  std::vector<EncNode> secret_nodes;
  zadazi::binary::Jid sender;  // the decrypting sender
  std::optional<zadazi::binary::Jid> recipient;
  std::optional<zadazi::base::Bytes> device_identity;
  std::uint8_t retry_count = 0;
  bool report_failures = true;
  std::vector<SkippedEnc> skipped;
};

// How a stanza that yields no prepared message is finished.
struct Finished {
  // Newsletter: a channel's plaintext, dispatched without decryption.
  enum class Kind : std::uint8_t { Nack, Ack, Drop, Newsletter };
  Kind kind = Kind::Drop;
  NackReason reason = NackReason::Kind::ParsingError;  // Nack only
  std::string log;                                     // why, for the log line
  std::shared_ptr<zadazi::stanza::MessageInfo> info;   // when the envelope was read
  zadazi::base::Bytes plaintext;                       // Newsletter only: the unencrypted message
  std::vector<SkippedEnc> skipped;
};

using Classified = std::variant<PreparedMessage, Finished>;

// `own_pn`: the account's phone-number address (empty user when not known yet).
[[nodiscard]] Classified classify_message(const zadazi::binary::Node& stanza, const zadazi::binary::Jid& own_pn,
                                          const std::optional<zadazi::binary::Jid>& own_lid);

}  // namespace orvalis::receive
