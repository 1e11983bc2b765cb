#include "zadazi/keys/error.h"

namespace zadazi::keys {

std::string_view signal_error_text(SignalErrorKind kind) noexcept {
  switch (kind) {
    case SignalErrorKind::InvalidArgument:
      return "invalid argument";
    case SignalErrorKind::InvalidKeyEncoding:
      return "invalid Curve25519 key encoding";
  }
  return "invalid argument";
}

std::string SignalProtocolError::message() const {
  if (context) return *context + ": " + std::string(signal_error_text(kind));
  return std::string(signal_error_text(kind));
}

}  // namespace zadazi::keys
