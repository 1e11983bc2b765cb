#include "zadazi/crypto/errors.h"

#include <string>

namespace zadazi::crypto {

namespace {

// Both cipher errors, at set-up and in use, refuse a key or IV in the same words.
constexpr std::string_view kBadKeyOrIv = "invalid key or IV";

}  // namespace

std::string_view message(CryptoError error) noexcept {
  switch (error) {
    case CryptoError::BadInput:
      return "invalid cryptographic input";
    case CryptoError::AuthFailed:
      return "authentication failed";
    case CryptoError::BackendFailed:
      break;
  }
  return "cryptographic backend failed";
}

std::string debug_string(CryptoError error) {
  switch (error) {
    case CryptoError::BadInput:
      return "BadInput";
    case CryptoError::AuthFailed:
      return "AuthFailed";
    case CryptoError::BackendFailed:
      return "BackendFailed";
  }
  return "BackendFailed";
}

std::string_view message(CurveError error) noexcept {
  switch (error) {
    case CurveError::NoKeyTypeIdentifier:
      return "missing public key type identifier";
    case CurveError::InvalidKey:
      return "invalid Curve25519 key encoding";
    case CurveError::Crypto:
      break;
  }
  return "Curve25519 cryptographic operation failed";
}

std::string debug_string(CurveError error) {
  switch (error) {
    case CurveError::NoKeyTypeIdentifier:
      return "NoKeyTypeIdentifier";
    case CurveError::InvalidKey:
      return "InvalidKey";
    case CurveError::Crypto:
      return "Crypto";
  }
  return "Crypto";
}

std::string CipherError::message() const {
  switch (kind) {
    case Kind::BadKeyOrIv:
      return std::string(kBadKeyOrIv);
    case Kind::BadCiphertext:
      return "invalid ciphertext: " + std::string(reason);
    case Kind::Provider:
      return "provider failure: " + std::string(crypto::message(provider));
  }
  return {};
}

std::string CipherError::debug_string() const {
  switch (kind) {
    case Kind::BadKeyOrIv:
      return "BadKeyOrIv";
    case Kind::BadCiphertext:
      return "BadCiphertext(\"" + std::string(reason) + "\")";
    case Kind::Provider:
      return "Provider(" + crypto::debug_string(provider) + ")";
  }
  return {};
}

std::string CipherInitError::message() const {
  switch (kind) {
    case Kind::UnknownAlgorithm:
      return "unknown " + std::string(algorithm_kind) + " algorithm: " + name;
    case Kind::BadKeyOrIv:
      return std::string(kBadKeyOrIv);
    case Kind::Provider:
      return "cryptographic provider failed: " + std::string(crypto::message(provider));
  }
  return {};
}

std::string CipherInitError::debug_string() const {
  switch (kind) {
    case Kind::UnknownAlgorithm:
      return "UnknownAlgorithm(\"" + std::string(algorithm_kind) + "\", \"" + name + "\")";
    case Kind::BadKeyOrIv:
      return "BadKeyOrIv";
    case Kind::Provider:
      return "Provider(" + crypto::debug_string(provider) + ")";
  }
  return {};
}

std::string_view message(RandomError error) noexcept {
  switch (error) {
    case RandomError::SourceFailed:
      return "random source failed";
  }
  return "random source failed";
}

}  // namespace zadazi::crypto
