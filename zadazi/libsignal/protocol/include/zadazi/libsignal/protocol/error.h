// Errors of the Signal engine: the SignalProtocolError of the protocol operations, over the small
// EngineError of parsers, ciphers and session code and the primitive error enums of the crypto library.
// Every value has one fixed English text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "zadazi/base/error.h"
#include "zadazi/crypto/errors.h"
#include "zadazi/libsignal/protocol/address.h"

namespace zadazi::libsignal::protocol {

enum class MessageKind : std::uint8_t { Whisper = 0, PreKey = 1, SenderKey = 2, Plaintext = 3 };
[[nodiscard]] std::string_view to_string(MessageKind k) noexcept;

// The primitive errors are the crypto library's.
using crypto::CipherError;
using crypto::CipherInitError;
using crypto::CryptoError;
using crypto::CurveError;
using crypto::debug_string;
using crypto::message;

// The engine's inner error: a code and, for InvalidEncoding, one static text. A bare code converts
// implicitly so that parsers can return `Code::...` directly.
class [[nodiscard]] EngineError {
 public:
  enum class Code : std::uint8_t {
    InvalidEncoding = 0,
    UnsupportedVersion = 1,
    CryptoFailed = 2,
    AuthenticationFailed = 3,
    InvalidFraming = 4,
    MessageKeyUnavailable = 5,
    ReceiverChainClosed = 6,
    FutureGapExceeded = 7,
    CounterExhausted = 8,
    MissingSessionOrKey = 9,
    IdentityKeyChanged = 10,
    ReservationRequired = 11,
  };
  constexpr EngineError(Code c) noexcept : code_(c) {}  // NOLINT: implicit on purpose
  // Invalid encoding with its static reason.
  static constexpr EngineError encoding(const char* static_text) noexcept {
    return EngineError(Code::InvalidEncoding, static_text);
  }

  [[nodiscard]] constexpr Code code() const noexcept { return code_; }
  [[nodiscard]] constexpr std::string_view text() const noexcept { return text_ ? text_ : ""; }
  [[nodiscard]] std::string message() const;
  friend bool operator==(const EngineError& a, const EngineError& b) noexcept {
    return a.code_ == b.code_ && a.text() == b.text();
  }
  friend std::ostream& operator<<(std::ostream& os, const EngineError& e);

 private:
  constexpr EngineError(Code c, const char* t) noexcept : code_(c), text_(t) {}
  Code code_;
  const char* text_ = nullptr;
};

// Any error a store or callback hands back, kept for logging: the source of BackendError.
struct BoxedError {
  std::string text;
  [[nodiscard]] std::string_view message() const noexcept { return text; }
};

class [[nodiscard]] SignalProtocolError {
 public:
  enum class Kind : std::uint8_t {
    InvalidArgument = 0,
    InvalidState = 1,
    BackendError = 2,
    InvalidProtobufEncoding = 3,
    InvalidPersistedSession = 4,
    UnknownPreKey = 5,
    UnknownSignedPreKey = 6,
    NoSession = 7,
    UntrustedIdentity = 8,
    AuthenticationFailed = 9,
    InvalidMessage = 10,
    DuplicateMessage = 11,
    SenderKeyStateMissing = 12,
    InvalidSenderKeySession = 13,
    InvalidSignature = 14,
    KeyAgreementFailed = 15,
    CiphertextTooShort = 16,
    LegacyCiphertextVersion = 17,
    UnrecognizedCiphertextVersion = 18,
    UnrecognizedMessageVersion = 19,
    Curve = 20,
    Crypto = 21,
    Engine = 22,
    FfiCallbackError = 23,
    InvalidSealedSenderMessage = 24,
    CallbackFailed = 25,
  };

  static SignalProtocolError invalid_argument(std::string text);
  static SignalProtocolError invalid_state(const char* operation, std::string text);
  static SignalProtocolError backend_error(const char* operation, std::string inner);
  static SignalProtocolError invalid_protobuf_encoding();
  static SignalProtocolError invalid_persisted_session(std::string detail);
  static SignalProtocolError unknown_pre_key();
  static SignalProtocolError unknown_signed_pre_key();
  static SignalProtocolError no_session(const core::ProtocolAddress& a);
  static SignalProtocolError untrusted_identity(const core::ProtocolAddress& a);
  static SignalProtocolError authentication_failed(MessageKind k);
  static SignalProtocolError invalid_message(MessageKind k, const char* reason);
  static SignalProtocolError duplicate_message(std::uint32_t chain, std::uint32_t counter);
  static SignalProtocolError sender_key_state_missing(std::string text);
  static SignalProtocolError invalid_sender_key_session();
  static SignalProtocolError invalid_signature();
  static SignalProtocolError key_agreement_failed(CryptoError e);
  static SignalProtocolError ciphertext_too_short(std::size_t length);
  static SignalProtocolError legacy_ciphertext_version(std::uint8_t v);
  static SignalProtocolError unrecognized_ciphertext_version(std::uint8_t v);
  static SignalProtocolError unrecognized_message_version(std::uint32_t v);
  static SignalProtocolError curve(CurveError e);
  static SignalProtocolError crypto(CryptoError e);
  static SignalProtocolError engine(EngineError e);
  static SignalProtocolError ffi_callback_error(std::string text);
  static SignalProtocolError invalid_sealed_sender_message(std::string text);
  static SignalProtocolError callback_failed(const char* operation, std::string inner);

  // The protocol-level form of an engine error (the chain and counter matter for key reuse only).
  static SignalProtocolError from_engine(EngineError e, MessageKind kind, std::uint32_t chain, std::uint32_t counter);

  SignalProtocolError(EngineError e) : SignalProtocolError(engine(e)) {}  // NOLINT: implicit wrapping

  // The same error as a caller's step reports it: displayed as "{context}: " followed by its own text.
  [[nodiscard]] SignalProtocolError with_context(std::string context) &&;

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The held owned text, detail or boxed error text (not part of the display text).
  [[nodiscard]] const std::string& detail() const noexcept { return detail_.text; }
  [[nodiscard]] std::string_view operation() const noexcept { return operation_ ? operation_ : ""; }
  [[nodiscard]] const EngineError& engine_error() const noexcept { return engine_; }
  [[nodiscard]] MessageKind message_kind() const noexcept { return message_kind_; }
  [[nodiscard]] std::uint32_t chain() const noexcept { return chain_; }
  [[nodiscard]] std::uint32_t counter() const noexcept { return counter_; }
  [[nodiscard]] const core::ProtocolAddress* address() const noexcept { return address_.get(); }
  [[nodiscard]] CryptoError crypto_error() const noexcept { return crypto_; }
  [[nodiscard]] const std::string& context() const noexcept { return context_; }

  [[nodiscard]] std::string message() const;
  // The debug form is the message.
  [[nodiscard]] std::string debug() const { return message(); }
  [[nodiscard]] std::string debug_string() const { return message(); }
  // The boxed error of BackendError; none for every other kind.
  [[nodiscard]] base::ErrorRef source() const noexcept;
  friend bool operator==(const SignalProtocolError& a, const SignalProtocolError& b) {
    return a.kind_ == b.kind_ && a.message() == b.message();
  }
  friend std::ostream& operator<<(std::ostream& os, const SignalProtocolError& e) { return os << e.message(); }

 private:
  explicit SignalProtocolError(Kind k) : kind_(k) {}
  [[nodiscard]] std::string own_message() const;
  static SignalProtocolError with_detail(Kind k, const char* operation, std::string text);
  static SignalProtocolError with_address(Kind k, const core::ProtocolAddress& a);
  static SignalProtocolError with_number(Kind k, std::uint64_t n);
  Kind kind_;
  MessageKind message_kind_ = MessageKind::Whisper;
  const char* operation_ = nullptr;
  const char* reason_ = nullptr;
  BoxedError detail_;
  std::string context_;
  std::shared_ptr<const core::ProtocolAddress> address_;
  std::uint32_t chain_ = 0;
  std::uint32_t counter_ = 0;
  std::uint64_t number_ = 0;
  CurveError curve_ = CurveError::Crypto;
  CryptoError crypto_ = CryptoError::BackendFailed;
  EngineError engine_ = EngineError::Code::CryptoFailed;
};

// The log-safe form: the message, with the address of NoSession and UntrustedIdentity redacted.
void append_redacted(std::string& out, const SignalProtocolError& e);

}  // namespace zadazi::libsignal::protocol
