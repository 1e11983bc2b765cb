#include "zadazi/noise/errors.h"

#include <fmt/format.h>

namespace zadazi::noise {

std::string NoiseError::message() const {
  switch (kind) {
    case Kind::InvalidPatternLength:
      return fmt::format("invalid pattern length: expected {}, got {}", expected, got);
    case Kind::Encrypt:
      return "AES-GCM encryption failed";
    case Kind::Decrypt:
      return "AES-GCM decryption failed";
    case Kind::CiphertextTooShort:
      return "ciphertext too short to contain authentication tag";
    case Kind::HkdfExpandFailed:
      return "HKDF expansion failed";
    case Kind::InvalidKeyLength:
      return fmt::format("invalid key length for {}: expected {}, got {}", name, expected, got);
    case Kind::CounterExhausted:
      return "counter exhausted: nonce would be reused after 2^32 messages";
  }
  return "unknown noise error";
}

std::string HandshakeError::message() const {
  switch (kind) {
    case Kind::ProtoDecode:
      return fmt::format("Protobuf decoding error: {}", text);
    case Kind::IncompleteResponse:
      return "Handshake response is missing required parts";
    case Kind::Crypto:
      return fmt::format("Crypto operation failed: {}", text);
    case Kind::CertVerification:
      return fmt::format("Server certificate verification failed: {}", text);
    case Kind::InvalidLength:
      return fmt::format("Unexpected data length: expected {}, got {} for {}", expected, got, text);
    case Kind::InvalidKeyLength:
      return "Invalid key length";
    case Kind::Noise:
      return fmt::format("Noise protocol error: {}", noise ? noise->message() : std::string());
  }
  return "unknown handshake error";
}

using base::quoted;

std::string NoiseError::debug_string() const {
  switch (kind) {
    case Kind::InvalidPatternLength:
      return fmt::format("InvalidPatternLength {{ expected: {}, got: {} }}", expected, got);
    case Kind::Encrypt:
      return "Encrypt(" + crypto::debug_string(crypto) + ")";
    case Kind::Decrypt:
      return "Decrypt(" + crypto::debug_string(crypto) + ")";
    case Kind::CiphertextTooShort:
      return "CiphertextTooShort";
    case Kind::HkdfExpandFailed:
      return "HkdfExpandFailed";
    case Kind::InvalidKeyLength:
      return fmt::format("InvalidKeyLength {{ name: {}, expected: {}, got: {} }}", quoted(name), expected, got);
    case Kind::CounterExhausted:
      return "CounterExhausted";
  }
  return "CounterExhausted";
}

base::ErrorRef NoiseError::source() const noexcept {
  if (kind == Kind::Encrypt || kind == Kind::Decrypt) return base::ErrorRef::of(crypto);
  return {};
}

std::string HandshakeError::debug_string() const {
  switch (kind) {
    case Kind::ProtoDecode:
      return "ProtoDecode(" + quoted(text) + ")";
    case Kind::IncompleteResponse:
      return "IncompleteResponse";
    case Kind::Crypto:
      return "Crypto(" + quoted(text) + ")";
    case Kind::CertVerification:
      return "CertVerification(" + quoted(text) + ")";
    case Kind::InvalidLength:
      return fmt::format("InvalidLength {{ name: {}, expected: {}, got: {} }}", quoted(text), expected, got);
    case Kind::InvalidKeyLength:
      return "InvalidKeyLength";
    case Kind::Noise:
      return "Noise(" + (noise ? noise->debug_string() : std::string()) + ")";
  }
  return "IncompleteResponse";
}

namespace {

// The decoder's error of ProtoDecode, viewed over the text the handshake error keeps.
struct ProtoDecodeError {};
void decode_display(const void* text, std::string& out) { out += *static_cast<const std::string*>(text); }
void decode_debug(const void* text, std::string& out) {
  out += "DecodeError { description: " + quoted(*static_cast<const std::string*>(text)) + " }";
}
base::ErrorRef no_source(const void*) { return {}; }
const base::ErrorVTable kProtoDecodeVTable{base::TypeId::of<ProtoDecodeError>(), &decode_display, &decode_debug,
                                           &no_source, nullptr};

}  // namespace

base::ErrorRef HandshakeError::source() const noexcept {
  if (kind == Kind::Noise && noise) return base::ErrorRef::of(*noise);
  if (kind == Kind::ProtoDecode) return base::ErrorRef(&text, &kProtoDecodeVTable);
  return {};
}

}  // namespace zadazi::noise
