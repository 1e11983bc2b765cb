// The Signal engine's error as the key types raise it: a kind with a fixed display text, an optional detail
// (for invalid arguments) and an optional context naming where a nested error arose.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace zadazi::keys {

enum class SignalErrorKind {
  InvalidArgument,
  InvalidKeyEncoding,
};

[[nodiscard]] std::string_view signal_error_text(SignalErrorKind kind) noexcept;

struct SignalProtocolError {
  SignalErrorKind kind = SignalErrorKind::InvalidArgument;
  // What was wrong with the argument ("signature length").
  std::string detail;
  // Where the error arose, when it was wrapped ("stored record").
  std::optional<std::string> context;

  static SignalProtocolError invalid_argument(std::string detail) {
    return {SignalErrorKind::InvalidArgument, std::move(detail), std::nullopt};
  }
  static SignalProtocolError with_context(std::string context, SignalErrorKind cause) {
    return {cause, {}, std::move(context)};
  }

  // "invalid argument"; a wrapped error shows "{context}: {cause}".
  [[nodiscard]] std::string message() const;

  friend bool operator==(const SignalProtocolError&, const SignalProtocolError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const SignalProtocolError& e) { return os << e.message(); }
};

}  // namespace zadazi::keys
