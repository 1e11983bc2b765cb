// Standard Base64 (RFC 4648, with padding) and lower-case hexadecimal writers.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zadazi::crypto {

[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace zadazi::crypto
