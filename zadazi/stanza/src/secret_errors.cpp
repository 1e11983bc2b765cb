#include "zadazi/stanza/secret_errors.h"

#include <fmt/format.h>

namespace zadazi::stanza {

std::string_view debug_string(SecretEncKind kind) noexcept {
  static constexpr std::string_view kNames[] = {"EventEdit",     "MessageEdit", "PollEdit",
                                                "PollAddOption", "EncReaction", "EncComment"};
  return kNames[static_cast<int>(kind)];
}

std::string SecretCryptoError::debug_string() const {
  switch (kind) {
    case Kind::InvalidSecretLength:
      return "InvalidSecretLength";
    case Kind::InvalidIvLength:
      return fmt::format("InvalidIvLength {{ expected: {}, got: {} }}", expected, got);
    case Kind::PayloadTooShort:
      return fmt::format("PayloadTooShort {{ need: {} }}", need);
    case Kind::KeyDerivation:
      return fmt::format("KeyDerivation({})", base::quoted(text));
    case Kind::AuthenticationFailed:
      break;
  }
  return "AuthenticationFailed";
}

base::DynError hkdf_expand_failed(std::string_view why) { return base::make_error("HKDF expand failed: {}", why); }

base::DynError invalid_iv_size(std::size_t got) {
  return base::make_error("Invalid IV size: expected {}, got {}", kSecretIvLength, got);
}

base::DynError secret_decrypt_failed(const base::DynError& primary, const base::DynError& fallback) {
  return base::make_error("secret-encrypted decrypt failed: primary={}; fallback={}", primary.message(),
                          fallback.message());
}

std::string ScannerError::message() const {
  if (kind == Kind::FieldOverflow) {
    return fmt::format("{} field overflows buffer: pos={}, len={}, buf={}", field, pos, len, buf);
  }
  return "truncated or overlong varint";
}

}  // namespace zadazi::stanza
