// A 16-byte digest of a message's content, for recognising two copies of one message as the same: the
// first 16 bytes of SHA-256 over its encoding, with the sender-key distribution (field 2) left out so that
// a copy that carried the key and one that did not match. Never fails: an encoding it cannot walk is
// digested whole.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace message_schema {
struct Message;
}

namespace orvalis::message {

using ContentDigest = std::array<std::uint8_t, 16>;

// The encoding is kept in a buffer of the calling thread, cut back to this size after a larger message.
inline constexpr std::size_t kDigestScratchKept = 65536;

[[nodiscard]] ContentDigest message_content_digest(const message_schema::Message& message);
// Encodes into `scratch` (emptied first) and digests it, leaving field 2 out when the message has one.
[[nodiscard]] ContentDigest encode_message_for_digest(const message_schema::Message& message,
                                                      std::vector<std::uint8_t>& scratch);
[[nodiscard]] ContentDigest digest_encoded_message(std::span<const std::uint8_t> encoded, bool skip_distribution);

}  // namespace orvalis::message
