#include "zadazi/libsignal/protocol/error.h"

#include <fmt/format.h>

namespace zadazi::libsignal::protocol {

std::string_view to_string(MessageKind k) noexcept {
  switch (k) {
    case MessageKind::Whisper:
      return "Whisper";
    case MessageKind::PreKey:
      return "PreKey";
    case MessageKind::SenderKey:
      return "SenderKey";
    case MessageKind::Plaintext:
      return "Plaintext";
  }
  return "Plaintext";
}

std::string EngineError::message() const {
  switch (code_) {
    case Code::InvalidEncoding:
      return std::string("invalid encoding: ").append(text());
    case Code::UnsupportedVersion:
      return "unsupported protocol version";
    case Code::CryptoFailed:
      return "cryptographic operation failed";
    case Code::AuthenticationFailed:
      return "authentication failed";
    case Code::InvalidFraming:
      return "invalid ciphertext framing or padding";
    case Code::MessageKeyUnavailable:
      return "message key already consumed or unavailable";
    case Code::ReceiverChainClosed:
      return "receiver chain is closed";
    case Code::FutureGapExceeded:
      return "message counter exceeds the permitted future gap";
    case Code::CounterExhausted:
      return "counter exhausted";
    case Code::MissingSessionOrKey:
      return "required session or key is missing";
    case Code::IdentityKeyChanged:
      return "identity key changed";
    case Code::ReservationRequired:
      return "durable counter reservation is required";
  }
  return "cryptographic operation failed";
}

std::string_view to_string(CurveError e) noexcept {
  switch (e) {
    case CurveError::NoKeyTypeIdentifier:
      return "missing public key type identifier";
    case CurveError::InvalidKey:
      return "invalid Curve25519 key encoding";
    case CurveError::Crypto:
      return "Curve25519 cryptographic operation failed";
  }
  return "Curve25519 cryptographic operation failed";
}

std::string_view to_string(CryptoError e) noexcept {
  switch (e) {
    case CryptoError::BadInput:
      return "invalid cryptographic input";
    case CryptoError::AuthFailed:
      return "authentication failed";
    case CryptoError::BackendFailed:
      return "cryptographic backend failed";
  }
  return "cryptographic backend failed";
}

std::string debug_string(CurveError e) {
  switch (e) {
    case CurveError::NoKeyTypeIdentifier:
      return "NoKeyTypeIdentifier";
    case CurveError::InvalidKey:
      return "InvalidKey";
    case CurveError::Crypto:
      return "Crypto";
  }
  return "Crypto";
}

std::string debug_string(CryptoError e) {
  switch (e) {
    case CryptoError::BadInput:
      return "BadInput";
    case CryptoError::AuthFailed:
      return "AuthFailed";
    case CryptoError::BackendFailed:
      return "BackendFailed";
  }
  return "BackendFailed";
}

std::string CipherError::message() const {
  switch (kind) {
    case Kind::BadKeyOrIv:
      return "invalid key or IV";
    case Kind::BadCiphertext:
      return std::string("invalid ciphertext: ") + reason;
    case Kind::Provider:
      return std::string("provider failure: ").append(to_string(provider));
  }
  return "invalid key or IV";
}

std::string CipherError::debug() const {
  switch (kind) {
    case Kind::BadKeyOrIv:
      return "BadKeyOrIv";
    case Kind::BadCiphertext:
      return fmt::format("BadCiphertext({:?})", reason);
    case Kind::Provider:
      return fmt::format("Provider({})", debug_string(provider));
  }
  return "BadKeyOrIv";
}

std::string CipherInitError::message() const {
  switch (kind) {
    case Kind::UnknownAlgorithm:
      return fmt::format("unknown {} algorithm: {}", algorithm_kind, name);
    case Kind::BadKeyOrIv:
      return "invalid key or IV";
    case Kind::Provider:
      return std::string("cryptographic provider failed: ").append(to_string(provider));
  }
  return "invalid key or IV";
}

std::string CipherInitError::debug() const {
  switch (kind) {
    case Kind::UnknownAlgorithm:
      return fmt::format("UnknownAlgorithm({:?}, {:?})", algorithm_kind, name);
    case Kind::BadKeyOrIv:
      return "BadKeyOrIv";
    case Kind::Provider:
      return fmt::format("Provider({})", debug_string(provider));
  }
  return "BadKeyOrIv";
}

using E = SignalProtocolError;

E E::invalid_argument(std::string text) {
  E e(Kind::InvalidArgument);
  e.detail_ = std::move(text);
  return e;
}
E E::invalid_state(const char* operation, std::string text) {
  E e(Kind::InvalidState);
  e.operation_ = operation;
  e.detail_ = std::move(text);
  return e;
}
E E::backend_error(const char* operation, std::string inner) {
  E e(Kind::BackendError);
  e.operation_ = operation;
  e.detail_ = std::move(inner);
  return e;
}
E E::invalid_protobuf_encoding() { return E(Kind::InvalidProtobufEncoding); }
E E::invalid_persisted_session(std::string detail) {
  E e(Kind::InvalidPersistedSession);
  e.detail_ = std::move(detail);
  return e;
}
E E::unknown_pre_key() { return E(Kind::UnknownPreKey); }
E E::unknown_signed_pre_key() { return E(Kind::UnknownSignedPreKey); }
E E::no_session(const core::ProtocolAddress& a) {
  E e(Kind::NoSession);
  e.address_ = std::make_shared<const core::ProtocolAddress>(a);
  return e;
}
E E::untrusted_identity(const core::ProtocolAddress& a) {
  E e(Kind::UntrustedIdentity);
  e.address_ = std::make_shared<const core::ProtocolAddress>(a);
  return e;
}
E E::authentication_failed(MessageKind k) {
  E e(Kind::AuthenticationFailed);
  e.message_kind_ = k;
  return e;
}
E E::invalid_message(MessageKind k, const char* reason) {
  E e(Kind::InvalidMessage);
  e.message_kind_ = k;
  e.reason_ = reason;
  return e;
}
E E::duplicate_message(std::uint32_t chain, std::uint32_t counter) {
  E e(Kind::DuplicateMessage);
  e.chain_ = chain;
  e.counter_ = counter;
  return e;
}
E E::sender_key_state_missing(std::string text) {
  E e(Kind::SenderKeyStateMissing);
  e.detail_ = std::move(text);
  return e;
}
E E::invalid_sender_key_session() { return E(Kind::InvalidSenderKeySession); }
E E::invalid_signature() { return E(Kind::InvalidSignature); }
E E::key_agreement_failed(CryptoError c) {
  E e(Kind::KeyAgreementFailed);
  e.crypto_ = c;
  return e;
}
E E::ciphertext_too_short(std::size_t length) {
  E e(Kind::CiphertextTooShort);
  e.number_ = length;
  return e;
}
E E::legacy_ciphertext_version(std::uint8_t v) {
  E e(Kind::LegacyCiphertextVersion);
  e.number_ = v;
  return e;
}
E E::unrecognized_ciphertext_version(std::uint8_t v) {
  E e(Kind::UnrecognizedCiphertextVersion);
  e.number_ = v;
  return e;
}
E E::unrecognized_message_version(std::uint32_t v) {
  E e(Kind::UnrecognizedMessageVersion);
  e.number_ = v;
  return e;
}
E E::curve(CurveError c) {
  E e(Kind::Curve);
  e.curve_ = c;
  return e;
}
E E::crypto(CryptoError c) {
  E e(Kind::Crypto);
  e.crypto_ = c;
  return e;
}
E E::engine(EngineError x) {
  E e(Kind::Engine);
  e.engine_ = x;
  return e;
}
E E::ffi_callback_error(std::string text) {
  E e(Kind::FfiCallbackError);
  e.detail_ = std::move(text);
  return e;
}
E E::invalid_sealed_sender_message(std::string text) {
  E e(Kind::InvalidSealedSenderMessage);
  e.detail_ = std::move(text);
  return e;
}
E E::callback_failed(const char* operation, std::string inner) {
  E e(Kind::CallbackFailed);
  e.operation_ = operation;
  e.detail_ = std::move(inner);
  return e;
}

E E::from_engine(EngineError x, MessageKind kind, std::uint32_t chain, std::uint32_t counter) {
  using C = EngineError::Code;
  switch (x.code()) {
    case C::InvalidEncoding:
      return invalid_protobuf_encoding();
    case C::UnsupportedVersion:
      return unrecognized_message_version(3);
    case C::CryptoFailed:
      return crypto(CryptoError::BackendFailed);
    case C::AuthenticationFailed:
      // A warning record "MAC verification failed" belongs here once the engine has a logger.
      return authentication_failed(kind);
    case C::InvalidFraming:
      return invalid_message(kind, "invalid ciphertext padding");
    case C::MessageKeyUnavailable:
      return duplicate_message(chain, counter);
    case C::ReceiverChainClosed:
      return invalid_persisted_session("receiver chain is closed");
    case C::FutureGapExceeded:
      return invalid_message(kind, "message counter exceeds future limit");
    default:
      return engine(x);
  }
}

std::string E::message() const {
  switch (kind_) {
    case Kind::InvalidArgument:
      return "invalid argument";
    case Kind::InvalidState:
      return std::string("invalid state in ").append(operation());
    case Kind::BackendError:
      return std::string("backend error in ").append(operation());
    case Kind::InvalidProtobufEncoding:
      return "invalid protobuf encoding";
    case Kind::InvalidPersistedSession:
      return "invalid persisted session";
    case Kind::UnknownPreKey:
      return "unknown prekey";
    case Kind::UnknownSignedPreKey:
      return "unknown signed prekey";
    case Kind::NoSession:
      return "no session for " + (address_ ? address_->display() : std::string());
    case Kind::UntrustedIdentity:
      return "untrusted identity " + (address_ ? address_->display() : std::string());
    case Kind::AuthenticationFailed:
      return std::string("authentication failed for ").append(to_string(message_kind_));
    case Kind::InvalidMessage:
      return fmt::format("invalid {}: {}", to_string(message_kind_), reason_ ? reason_ : "");
    case Kind::DuplicateMessage:
      return fmt::format("duplicate message, chain {}, counter {}", chain_, counter_);
    case Kind::SenderKeyStateMissing:
      return "sender key state missing";
    case Kind::InvalidSenderKeySession:
      return "invalid sender key session";
    case Kind::InvalidSignature:
      return "invalid signature";
    case Kind::KeyAgreementFailed:
      return std::string("key agreement failed: ").append(to_string(crypto_));
    case Kind::CiphertextTooShort:
      return fmt::format("ciphertext too short: {}", number_);
    case Kind::LegacyCiphertextVersion:
      return fmt::format("legacy ciphertext version {}", number_);
    case Kind::UnrecognizedCiphertextVersion:
      return fmt::format("unrecognized ciphertext version {}", number_);
    case Kind::UnrecognizedMessageVersion:
      return fmt::format("unrecognized message version {}", number_);
    case Kind::Curve:
      return std::string(to_string(curve_));
    case Kind::Crypto:
      return std::string(to_string(crypto_));
    case Kind::Engine:
      return engine_.message();
    case Kind::FfiCallbackError:
      return "ffi callback error";
    case Kind::InvalidSealedSenderMessage:
      return "invalid sealed sender message";
    case Kind::CallbackFailed:
      return fmt::format("callback {} failed", operation());
  }
  return "invalid argument";
}

}  // namespace zadazi::libsignal::protocol
