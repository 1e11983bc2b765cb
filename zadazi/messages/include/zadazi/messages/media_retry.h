// Media re-upload requests. When the media of a received message can no longer be downloaded, the client
// sends a "receipt" of type "server-error" carrying the message id encrypted under a key derived from the
// media's own 32-byte key; the answer is a notification whose payload is encrypted the same way. These
// functions build the request and read the answer; the flow around them (send, wait, time out) is the
// re-upload flow's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"
#include "zadazi/crypto/secret.h"

namespace zadazi::messages {

inline constexpr std::size_t kMediaRetryIvLength = 12;
inline constexpr std::string_view kMediaRetryInfo = "WhatsApp Media Retry Notification";

struct EncryptedMediaRetry {
  std::vector<std::uint8_t> ciphertext;  // the 16-byte tag at its end
  std::array<std::uint8_t, kMediaRetryIvLength> iv{};
};

namespace media_retry_outcome {
struct Success {
  std::string direct_path;
  friend bool operator==(const Success&, const Success&) = default;
};
struct Failed {
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct FailedCode2 {
  friend bool operator==(const FailedCode2&, const FailedCode2&) = default;
};
struct FailedCode3 {
  friend bool operator==(const FailedCode3&, const FailedCode3&) = default;
};
}  // namespace media_retry_outcome

using MediaRetryOutcome = std::variant<media_retry_outcome::Success, media_retry_outcome::Failed,
                                       media_retry_outcome::FailedCode2, media_retry_outcome::FailedCode3>;

// The IV is drawn from the thread's secure generator; the message id is the associated data.
[[nodiscard]] std::expected<EncryptedMediaRetry, base::DynError> encrypt_media_retry_request(
    crypto::ByteView media_key, std::string_view message_id);

[[nodiscard]] binary::Node build_media_retry_receipt(const binary::Jid& to, std::string_view message_id,
                                                     const binary::Jid& chat, bool from_me,
                                                     const std::optional<binary::Jid>& participant,
                                                     std::vector<std::uint8_t> ciphertext, crypto::ByteView iv);

// An "error" child is an outcome, not a failure; it wins over an "encrypt" child wherever it stands.
[[nodiscard]] std::expected<MediaRetryOutcome, base::DynError> parse_media_retry_notification(
    const binary::Node& notification, crypto::ByteView media_key);

[[nodiscard]] std::expected<std::vector<std::uint8_t>, base::DynError> decrypt_media_retry_payload(
    crypto::ByteView media_key, std::string_view message_id, crypto::ByteView iv, crypto::ByteView ciphertext);

}  // namespace zadazi::messages
