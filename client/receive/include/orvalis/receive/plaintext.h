// What one decrypted plaintext holds before it is acted on: the padding removed (without copying), the
// `Message` decoded, a device-sent wrapper (field 31) opened, the carried sender-key distribution (field 2)
// found, and whether the message is nothing but that distribution. Pure; bad input is a typed error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "message_schema/message.schema.h"
#include "zadazi/base/bytes.h"
#include "zadazi/store/signal_operations.h"

namespace orvalis::receive {

// The plaintext without its padding (n bytes of value n); "msmsg" plaintexts carry none. Fails with
// "plaintext is empty, cannot unpad", "invalid padding length: {}" or "invalid padding bytes".
[[nodiscard]] std::expected<std::span<const std::uint8_t>, std::string> unpad_plaintext(
    std::span<const std::uint8_t> plaintext, zadazi::store::EncType type);

struct DecodedPlaintext {
  message_schema::Message message;  // the device-sent wrapper's inner message when it had one
  bool device_sent = false;
  // A sender-key distribution: its group id text (may be empty) and its serialized bytes.
  std::optional<std::string> distribution_group;
  std::optional<zadazi::base::Bytes> distribution;
  bool distribution_only = false;
};

// "Failed to decode decrypted plaintext: {}" when the bytes are no `Message`.
[[nodiscard]] std::expected<DecodedPlaintext, std::string> decode_plaintext(std::span<const std::uint8_t> unpadded);

}  // namespace orvalis::receive
