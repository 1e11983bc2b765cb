// Message stanzas and secrets: the kinds of secret-encrypted messages, the failures of message-secret
// encryption (SecretCryptoError, written by its debug form) and the failure texts of message-secret key
// derivation, secret-encrypted payloads and the history-sync field scanner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zadazi/base/dyn_error.h"

namespace zadazi::stanza {

enum class SecretEncKind : std::uint8_t { EventEdit, MessageEdit, PollEdit, PollAddOption, EncReaction, EncComment };
[[nodiscard]] std::string_view debug_string(SecretEncKind kind) noexcept;

inline constexpr std::size_t kSecretIvLength = 12;

struct SecretCryptoError {
  enum class Kind : std::uint8_t {
    InvalidSecretLength,
    InvalidIvLength,
    PayloadTooShort,
    KeyDerivation,
    AuthenticationFailed
  };
  Kind kind = Kind::AuthenticationFailed;
  std::size_t expected = 0;  // InvalidIvLength
  std::size_t got = 0;       // InvalidIvLength
  std::size_t need = 0;      // PayloadTooShort
  std::string text;          // KeyDerivation

  // InvalidIvLength { expected: 12, got: 8 }, PayloadTooShort { need: 28 }, KeyDerivation("...")
  std::string debug_string() const;
  friend bool operator==(const SecretCryptoError&, const SecretCryptoError&) = default;
};

// "HKDF expand failed: {}" (the key derivation's message).
[[nodiscard]] base::DynError hkdf_expand_failed(std::string_view why);
// "Invalid IV size: expected 12, got {}".
[[nodiscard]] base::DynError invalid_iv_size(std::size_t got);
// "secret-encrypted decrypt failed: primary={}; fallback={}" (both failures in their plain display).
[[nodiscard]] base::DynError secret_decrypt_failed(const base::DynError& primary, const base::DynError& fallback);

// The history-sync field scanner's own error value.
struct ScannerError {
  enum class Kind : std::uint8_t { FieldOverflow, BadVarint };
  Kind kind = Kind::BadVarint;
  std::string_view field;  // the scanner's name for the field
  std::size_t pos = 0, len = 0, buf = 0;

  static ScannerError field_overflow(std::string_view field, std::size_t pos, std::size_t len, std::size_t buf) {
    return {Kind::FieldOverflow, field, pos, len, buf};
  }
  static ScannerError bad_varint() { return {}; }
  // "{} field overflows buffer: pos={}, len={}, buf={}" or "truncated or overlong varint"
  std::string message() const;
  friend bool operator==(const ScannerError&, const ScannerError&) = default;
};

}  // namespace zadazi::stanza
