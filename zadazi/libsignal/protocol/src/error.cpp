#include "zadazi/libsignal/protocol/error.h"

#include <fmt/format.h>

#include "platform/log/log.h"
#include "zadazi/binary/jid.h"

namespace zadazi::libsignal::protocol {

namespace {

// The two texts that name an address, plain or in its log-safe form.
constexpr std::string_view kNoSessionFor = "no session for ";
constexpr std::string_view kUntrustedIdentity = "untrusted identity ";

}  // namespace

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
      return "invalid encoding: " + std::string(text());
    case Code::UnsupportedVersion:
      return "unsupported protocol version";
    case Code::CryptoFailed:
      break;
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

std::ostream& operator<<(std::ostream& os, const EngineError& e) { return os << e.message(); }

using E = SignalProtocolError;

E E::with_detail(Kind k, const char* operation, std::string text) {
  E e(k);
  e.operation_ = operation;
  e.detail_.text = std::move(text);
  return e;
}
E E::with_address(Kind k, const core::ProtocolAddress& a) {
  E e(k);
  e.address_ = std::make_shared<const core::ProtocolAddress>(a);
  return e;
}
E E::with_number(Kind k, std::uint64_t n) {
  E e(k);
  e.number_ = n;
  return e;
}

E E::invalid_argument(std::string text) { return with_detail(Kind::InvalidArgument, nullptr, std::move(text)); }
E E::invalid_state(const char* operation, std::string text) {
  return with_detail(Kind::InvalidState, operation, std::move(text));
}
E E::backend_error(const char* operation, std::string inner) {
  return with_detail(Kind::BackendError, operation, std::move(inner));
}
E E::invalid_protobuf_encoding() { return E(Kind::InvalidProtobufEncoding); }
E E::invalid_persisted_session(std::string detail) {
  return with_detail(Kind::InvalidPersistedSession, nullptr, std::move(detail));
}
E E::unknown_pre_key() { return E(Kind::UnknownPreKey); }
E E::unknown_signed_pre_key() { return E(Kind::UnknownSignedPreKey); }
E E::no_session(const core::ProtocolAddress& a) { return with_address(Kind::NoSession, a); }
E E::untrusted_identity(const core::ProtocolAddress& a) { return with_address(Kind::UntrustedIdentity, a); }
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
  return with_detail(Kind::SenderKeyStateMissing, nullptr, std::move(text));
}
E E::invalid_sender_key_session() { return E(Kind::InvalidSenderKeySession); }
E E::invalid_signature() { return E(Kind::InvalidSignature); }
E E::key_agreement_failed(CryptoError c) {
  E e(Kind::KeyAgreementFailed);
  e.crypto_ = c;
  return e;
}
E E::ciphertext_too_short(std::size_t length) { return with_number(Kind::CiphertextTooShort, length); }
E E::legacy_ciphertext_version(std::uint8_t v) { return with_number(Kind::LegacyCiphertextVersion, v); }
E E::unrecognized_ciphertext_version(std::uint8_t v) { return with_number(Kind::UnrecognizedCiphertextVersion, v); }
E E::unrecognized_message_version(std::uint32_t v) { return with_number(Kind::UnrecognizedMessageVersion, v); }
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
E E::ffi_callback_error(std::string text) { return with_detail(Kind::FfiCallbackError, nullptr, std::move(text)); }
E E::invalid_sealed_sender_message(std::string text) {
  return with_detail(Kind::InvalidSealedSenderMessage, nullptr, std::move(text));
}
E E::callback_failed(const char* operation, std::string inner) {
  return with_detail(Kind::CallbackFailed, operation, std::move(inner));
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
      platform::log::warn("zadazi_libsignal::protocol::error", "MAC verification failed");
      return authentication_failed(kind);
    case C::InvalidFraming:
      return invalid_message(kind, "invalid ciphertext padding");
    case C::MessageKeyUnavailable:
      return duplicate_message(chain, counter);
    case C::ReceiverChainClosed:
      return invalid_persisted_session(x.message());
    case C::FutureGapExceeded:
      return invalid_message(kind, "message counter exceeds future limit");
    default:
      return engine(x);
  }
}

E E::with_context(std::string context) && {
  E e = std::move(*this);
  e.context_ = e.context_.empty() ? std::move(context) : std::move(context) + ": " + e.context_;
  return e;
}

std::string E::message() const {
  if (context_.empty()) return own_message();
  return context_ + ": " + own_message();
}

std::string E::own_message() const {
  switch (kind_) {
    case Kind::InvalidArgument:
      break;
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
      return std::string(kNoSessionFor) + (address_ ? address_->display() : std::string());
    case Kind::UntrustedIdentity:
      return std::string(kUntrustedIdentity) + (address_ ? address_->display() : std::string());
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
      return std::string("key agreement failed: ").append(crypto::message(crypto_));
    case Kind::CiphertextTooShort:
      return fmt::format("ciphertext too short: {}", number_);
    case Kind::LegacyCiphertextVersion:
      return fmt::format("legacy ciphertext version {}", number_);
    case Kind::UnrecognizedCiphertextVersion:
      return fmt::format("unrecognized ciphertext version {}", number_);
    case Kind::UnrecognizedMessageVersion:
      return fmt::format("unrecognized message version {}", number_);
    case Kind::Curve:
      return std::string(crypto::message(curve_));
    case Kind::Crypto:
      return std::string(crypto::message(crypto_));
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

base::ErrorRef E::source() const noexcept {
  if (kind_ == Kind::BackendError) return base::ErrorRef::of(detail_);
  return {};
}

void append_redacted(std::string& out, const SignalProtocolError& e) {
  using K = SignalProtocolError::Kind;
  if ((e.kind() != K::NoSession && e.kind() != K::UntrustedIdentity) || e.address() == nullptr) {
    out += e.message();
    return;
  }
  if (!e.context().empty()) {
    out += e.context();
    out += ": ";
  }
  out += e.kind() == K::NoSession ? kNoSessionFor : kUntrustedIdentity;
  binary::append_redacted_address_text(out, e.address()->name());
  out += fmt::format(".{}", e.address()->device_id());
}

}  // namespace zadazi::libsignal::protocol
