// Error values of the cryptographic primitives. Every value has one fixed English text (`message`) and a
// debug form naming the variant (`debug_string`). Plain values, no exceptions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zadazi::crypto {

enum class CryptoError : std::uint8_t {
  BadInput = 0,
  AuthFailed = 1,
  BackendFailed = 2,
};

[[nodiscard]] std::string_view message(CryptoError error) noexcept;
[[nodiscard]] std::string debug_string(CryptoError error);

// Errors of decoding and using Curve25519 keys.
enum class CurveError : std::uint8_t {
  NoKeyTypeIdentifier = 0,
  InvalidKey = 1,
  Crypto = 2,
};

[[nodiscard]] std::string_view message(CurveError error) noexcept;
[[nodiscard]] std::string debug_string(CurveError error);

// Errors of the symmetric cipher helpers.
struct CipherError {
  enum class Kind : std::uint8_t { BadKeyOrIv, BadCiphertext, Provider };

  Kind kind = Kind::BadKeyOrIv;
  std::string_view reason;                            // BadCiphertext only; always a static text
  CryptoError provider = CryptoError::BackendFailed;  // Provider only

  [[nodiscard]] static CipherError bad_key_or_iv() noexcept { return {Kind::BadKeyOrIv, {}, {}}; }
  [[nodiscard]] static CipherError bad_ciphertext(std::string_view static_reason) noexcept {
    return {Kind::BadCiphertext, static_reason, {}};
  }
  [[nodiscard]] static CipherError provider_failed(CryptoError e) noexcept { return {Kind::Provider, {}, e}; }

  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::string debug_string() const;
  friend bool operator==(const CipherError&, const CipherError&) = default;
};

// Errors of setting up a cipher or a MAC.
struct CipherInitError {
  enum class Kind : std::uint8_t { UnknownAlgorithm, BadKeyOrIv, Provider };

  Kind kind = Kind::BadKeyOrIv;
  std::string_view algorithm_kind;  // UnknownAlgorithm: static text such as "MAC"
  std::string name;                 // UnknownAlgorithm: the rejected name
  CryptoError provider = CryptoError::BackendFailed;

  [[nodiscard]] static CipherInitError unknown_algorithm(std::string_view static_kind, std::string_view name) {
    return {Kind::UnknownAlgorithm, static_kind, std::string(name), {}};
  }
  [[nodiscard]] static CipherInitError bad_key_or_iv() { return {Kind::BadKeyOrIv, {}, {}, {}}; }
  [[nodiscard]] static CipherInitError provider_failed(CryptoError e) { return {Kind::Provider, {}, {}, e}; }

  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::string debug_string() const;
  friend bool operator==(const CipherInitError&, const CipherInitError&) = default;
};

// Failure of a caller-supplied random source.
enum class RandomError : std::uint8_t {
  SourceFailed = 0,
};

[[nodiscard]] std::string_view message(RandomError error) noexcept;

}  // namespace zadazi::crypto
