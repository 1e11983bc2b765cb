// HKDF-SHA256 for the key derivations whose only failure is an output longer than RFC 5869 allows
// (255 blocks of 32 bytes): that failure has a type of its own, so callers report it as such.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "zadazi/crypto/digest.h"

namespace zadazi::crypto {

struct HkdfLengthError {
  [[nodiscard]] std::string_view message() const noexcept { return "HKDF-SHA256 output length is invalid"; }
  [[nodiscard]] std::string_view debug_string() const noexcept { return "HkdfLengthError"; }
};

// A too-long output is left untouched. An empty salt is the 32 zero bytes of RFC 5869.
[[nodiscard]] inline std::expected<void, HkdfLengthError> hkdf_sha256(ByteView salt, ByteView input_key_material,
                                                                      ByteView info,
                                                                      std::span<std::uint8_t> output) noexcept {
  if (output.size() > kHkdfMaxOutput) return std::unexpected(HkdfLengthError{});
  const auto done = salt.empty() ? hkdf_sha256_zero_salt(input_key_material, info, output)
                                 : hkdf_sha256_with_salt(salt, input_key_material, info, output);
  if (!done) return std::unexpected(HkdfLengthError{});
  return {};
}

}  // namespace zadazi::crypto
