// The handshake envelope and the server certificate messages are the generated schema types; this adds
// their decoders with the failures in the handshake's own words, and byte views of their fields.
#pragma once

#include <message_schema/handshake.schema.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace zadazi::noise_internal {

[[nodiscard]] std::expected<message_schema::HandshakeMessage, std::string> decode_handshake(
    std::span<const uint8_t> data);
[[nodiscard]] std::expected<message_schema::CertChain, std::string> decode_cert_chain(std::span<const uint8_t> data);
// Serials wider than 32 bits are refused, not cut to their low bits.
[[nodiscard]] std::expected<message_schema::CertificateDetails, std::string> decode_details(
    std::span<const uint8_t> data);

// A bytes field as bytes, and bytes as a bytes field.
[[nodiscard]] inline std::span<const uint8_t> bytes_of(const std::string& field) noexcept {
  return {reinterpret_cast<const uint8_t*>(field.data()), field.size()};
}
[[nodiscard]] inline std::string field_of(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace zadazi::noise_internal
