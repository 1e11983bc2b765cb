// Pair-success: the account's signed statement that this companion belongs to it, checked under the ADV
// secret and the account key and countersigned with the companion's identity key; the byte strings both
// signatures cover; and the stanzas that answer the phone's pairing messages.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "message_schema/device_identity.schema.h"
#include "zadazi/binary/node.h"
#include "zadazi/libsignal/curve/keys.h"

namespace zadazi::pairing {

// Typical identities fit inline (details below 223 bytes).
using AdvMessage = boost::container::small_vector<std::uint8_t, 256>;

// 0x06 0x00 (0x06 0x05 when the account type is 1), the details, the companion's 32-byte identity key.
[[nodiscard]] AdvMessage adv_account_signature_message(std::span<const std::uint8_t> details,
                                                       std::span<const std::uint8_t, 32> identity_public,
                                                       std::optional<std::int32_t> account_type);
// The account message with its prefix replaced by 0x06 0x06 (hosted) or 0x06 0x01, then the account key.
[[nodiscard]] AdvMessage adv_device_signature_message(std::span<const std::uint8_t> account_message,
                                                      std::span<const std::uint8_t, 32> account_signature_key,
                                                      bool hosted);

// Why a pair-success identity was refused: the code and text go back to the server, the source is for logs
// and the pairing-error event.
struct PairVerifyError {
  std::uint16_t code = 500;
  std::string_view text = "internal-error";  // static
  std::string source;

  static PairVerifyError internal(std::string source);
  static PairVerifyError hmac_mismatch();
  static PairVerifyError invalid_key(std::string source);
  static PairVerifyError signature_mismatch();
  // "pairing crypto failed with code 401: hmac-mismatch (source: <source>)"
  std::string message() const;
};

struct SignedDeviceIdentity {
  std::vector<std::uint8_t> identity_bytes;  // the re-encoded signed identity, now with our signature
  std::uint32_t key_index = 0;
};

// HMAC under the ADV secret, the account's signature, then our countersignature over the device message.
[[nodiscard]] std::expected<SignedDeviceIdentity, PairVerifyError> verify_and_sign_device_identity(
    const libsignal::curve::KeyPair& identity, std::span<const std::uint8_t, 32> adv_secret,
    std::span<const std::uint8_t> device_identity);
// The same with the signature's randomness from `random`.
[[nodiscard]] std::expected<SignedDeviceIdentity, PairVerifyError> verify_and_sign_device_identity(
    const libsignal::curve::KeyPair& identity, std::span<const std::uint8_t, 32> adv_secret,
    std::span<const std::uint8_t> device_identity, crypto::RandomSource& random);

// <iq to=<request's from> id=<request's id> type="result"/>, or nothing when either is missing.
[[nodiscard]] std::optional<binary::Node> pair_device_ack(const binary::Node& request);
// The bytes of the first <device-identity> child, when its content is bytes.
[[nodiscard]] std::optional<std::span<const std::uint8_t>> pair_success_device_identity(
    const binary::Node& pair_success);
// The first <client-props> child whose content is bytes, decoded; nothing when absent or undecodable.
[[nodiscard]] std::optional<message_schema::ClientPropsPayload> pair_success_client_props(
    const binary::Node& pair_success);
// <iq to=server type="error" id><error code text/></iq>
[[nodiscard]] binary::Node pair_error_reply(std::string_view id, std::uint16_t code, std::string_view text);
// <iq to=server id type="result"><pair-device-sign><device-identity key-index>bytes</device-identity>...
[[nodiscard]] binary::Node pair_device_sign_reply(std::string_view id, const SignedDeviceIdentity& signed_identity);

}  // namespace zadazi::pairing
