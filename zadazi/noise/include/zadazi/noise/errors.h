// Errors of the Noise cipher operations and of the handshake, each with its fixed display text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "zadazi/base/error.h"
#include "zadazi/crypto/errors.h"

namespace zadazi::noise {

// What the AEAD provider reported: the source of Encrypt and Decrypt, not part of their display text.
using crypto::CryptoError;

struct NoiseError {
  enum class Kind {
    InvalidPatternLength,
    Encrypt,
    Decrypt,
    CiphertextTooShort,
    HkdfExpandFailed,
    InvalidKeyLength,
    CounterExhausted,
  };
  Kind kind = Kind::Encrypt;
  CryptoError crypto = CryptoError::BackendFailed;  // Encrypt and Decrypt only
  std::string name;                                    // InvalidKeyLength only
  size_t expected = 0;
  size_t got = 0;

  static NoiseError encrypt(CryptoError k) { return {Kind::Encrypt, k, {}, 0, 0}; }
  static NoiseError decrypt(CryptoError k) { return {Kind::Decrypt, k, {}, 0, 0}; }
  static NoiseError counter_exhausted() { return {Kind::CounterExhausted, CryptoError::BackendFailed, {}, 0, 0}; }

  [[nodiscard]] std::string message() const;
  // Encrypt(AuthFailed), InvalidKeyLength { name: "k", expected: 32, got: 3 }, CounterExhausted, ...
  [[nodiscard]] std::string debug_string() const;
  // The CryptoError of Encrypt and Decrypt; none for the others.
  [[nodiscard]] base::ErrorRef source() const noexcept;
  friend bool operator==(const NoiseError&, const NoiseError&) = default;
};
// Its message holds no content, so the log-safe form is the message.
inline void append_redacted(std::string& out, const NoiseError& e) { out += e.message(); }

struct HandshakeError {
  enum class Kind {
    ProtoDecode,
    IncompleteResponse,
    Crypto,
    CertVerification,
    InvalidLength,
    InvalidKeyLength,
    Noise,
  };
  Kind kind = Kind::IncompleteResponse;
  std::string text;  // ProtoDecode, Crypto, CertVerification; the name for InvalidLength
  size_t expected = 0;
  size_t got = 0;
  std::optional<NoiseError> noise;

  static HandshakeError proto_decode(std::string t) { return {Kind::ProtoDecode, std::move(t), 0, 0, {}}; }
  static HandshakeError incomplete() { return {Kind::IncompleteResponse, {}, 0, 0, {}}; }
  static HandshakeError crypto(std::string t) { return {Kind::Crypto, std::move(t), 0, 0, {}}; }
  static HandshakeError cert(std::string t) { return {Kind::CertVerification, std::move(t), 0, 0, {}}; }
  static HandshakeError invalid_length(std::string name, size_t expected, size_t got) {
    return {Kind::InvalidLength, std::move(name), expected, got, {}};
  }
  static HandshakeError invalid_key_length() { return {Kind::InvalidKeyLength, {}, 0, 0, {}}; }
  static HandshakeError from(NoiseError e) { return {Kind::Noise, {}, 0, 0, std::move(e)}; }

  [[nodiscard]] std::string message() const;
  // ProtoDecode("truncated field"), InvalidLength { name: "ephemeral", expected: 32, got: 3 }, Noise(...), ...
  [[nodiscard]] std::string debug_string() const;
  // The NoiseError of Noise; for ProtoDecode the decoder's error (its text, debug form
  // `DecodeError { description: "..." }`); none for the others.
  [[nodiscard]] base::ErrorRef source() const noexcept;
  friend bool operator==(const HandshakeError&, const HandshakeError&) = default;
};

}  // namespace zadazi::noise
