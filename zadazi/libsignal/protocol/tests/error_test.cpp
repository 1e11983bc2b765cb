#include "zadazi/libsignal/protocol/error.h"

#include <gtest/gtest.h>

#include "zadazi/base/dyn_error.h"

#include "platform/log/testing.h"

namespace zadazi::libsignal::protocol {
namespace {

using C = EngineError::Code;
using E = SignalProtocolError;

TEST(EngineErrorTest, EveryCodeHasItsText) {
  struct Row {
    EngineError e;
    const char* text;
  };
  const Row rows[] = {
      {EngineError::encoding("missing version"), "invalid encoding: missing version"},
      {C::UnsupportedVersion, "unsupported protocol version"},
      {C::CryptoFailed, "cryptographic operation failed"},
      {C::AuthenticationFailed, "authentication failed"},
      {C::InvalidFraming, "invalid ciphertext framing or padding"},
      {C::MessageKeyUnavailable, "message key already consumed or unavailable"},
      {C::ReceiverChainClosed, "receiver chain is closed"},
      {C::FutureGapExceeded, "message counter exceeds the permitted future gap"},
      {C::CounterExhausted, "counter exhausted"},
      {C::MissingSessionOrKey, "required session or key is missing"},
      {C::IdentityKeyChanged, "identity key changed"},
      {C::ReservationRequired, "durable counter reservation is required"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.e.message(), r.text) << static_cast<int>(r.e.code());
}

TEST(SignalProtocolErrorTest, DisplayTexts) {
  const core::ProtocolAddress dev0("alice@s.whatsapp.net", 0);
  const core::ProtocolAddress dev7("bob", 7);
  struct Row {
    E e;
    const char* text;
  };
  const Row rows[] = {
      {E::invalid_argument("x"), "invalid argument"},
      {E::invalid_state("checkout", "record already consumed"), "invalid state in checkout"},
      {E::backend_error("backend", "busy"), "backend error in backend"},
      {E::invalid_protobuf_encoding(), "invalid protobuf encoding"},
      {E::invalid_persisted_session("sender absent"), "invalid persisted session"},
      {E::unknown_pre_key(), "unknown prekey"},
      {E::unknown_signed_pre_key(), "unknown signed prekey"},
      {E::no_session(dev0), "no session for alice@s.whatsapp.net.0"},
      {E::untrusted_identity(dev7), "untrusted identity bob.7"},
      {E::authentication_failed(MessageKind::PreKey), "authentication failed for PreKey"},
      {E::invalid_message(MessageKind::Whisper, "invalid ciphertext padding"),
       "invalid Whisper: invalid ciphertext padding"},
      {E::duplicate_message(0, 17), "duplicate message, chain 0, counter 17"},
      {E::sender_key_state_missing("g:s"), "sender key state missing"},
      {E::invalid_sender_key_session(), "invalid sender key session"},
      {E::invalid_signature(), "invalid signature"},
      {E::key_agreement_failed(CryptoError::BackendFailed), "key agreement failed: cryptographic backend failed"},
      {E::ciphertext_too_short(0), "ciphertext too short: 0"},
      {E::legacy_ciphertext_version(2), "legacy ciphertext version 2"},
      {E::unrecognized_ciphertext_version(5), "unrecognized ciphertext version 5"},
      {E::unrecognized_message_version(4), "unrecognized message version 4"},
      {E::curve(CurveError::NoKeyTypeIdentifier), "missing public key type identifier"},
      {E::curve(CurveError::InvalidKey), "invalid Curve25519 key encoding"},
      {E::curve(CurveError::Crypto), "Curve25519 cryptographic operation failed"},
      {E::crypto(CryptoError::BadInput), "invalid cryptographic input"},
      {E::crypto(CryptoError::AuthFailed), "authentication failed"},
      {E::engine(C::ReservationRequired), "durable counter reservation is required"},
      {E::ffi_callback_error("x"), "ffi callback error"},
      {E::invalid_sealed_sender_message("x"), "invalid sealed sender message"},
      {E::callback_failed("load_session", "boom"), "callback load_session failed"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.e.message(), r.text);
    EXPECT_EQ(r.e.debug(), r.text);
    EXPECT_EQ(zadazi::base::ErrorRef::of(r.e).debug_string(), r.text);
    // Only a backend error has a source.
    EXPECT_EQ(static_cast<bool>(r.e.source()), r.e.kind() == E::Kind::BackendError) << r.text;
  }
  EXPECT_EQ(E::sender_key_state_missing("g:s").detail(), "g:s");
  EXPECT_EQ(E::backend_error("backend", "busy").source().message(), "busy");
}

TEST(SignalProtocolErrorTest, LogSafeFormHidesAddresses) {
  const core::ProtocolAddress pn("15551234567", 3);
  struct Row {
    E e;
    std::string hidden;  // empty: the message is written as it is
  };
  const Row rows[] = {
      {E::no_session(pn), "15551234567"},
      {E::untrusted_identity(pn), "15551234567"},
      {E::no_session(pn).with_context("encrypting for a device"), "15551234567"},
      {E::duplicate_message(2, 17), ""},
      {E::curve(CurveError::InvalidKey), ""},
  };
  for (const auto& r : rows) {
    zadazi::base::DynError wrapped = zadazi::base::add_context("fan-out", E(r.e));
    std::string text = zadazi::base::redacted_error_text(wrapped);
    if (r.hidden.empty()) {
      EXPECT_EQ(text, "external error: " + r.e.message());
    } else {
      EXPECT_EQ(text.find(r.hidden), std::string::npos) << text;
      EXPECT_TRUE(text.ends_with(".3")) << text;
      EXPECT_EQ(text.substr(0, 16), "external error: ");
    }
  }
  const std::string direct = zadazi::base::redacted_error_text(zadazi::base::ErrorRef::of(E::no_session(pn)));
  EXPECT_TRUE(direct.starts_with("no session for ")) << direct;
  const std::string ctx =
      zadazi::base::redacted_error_text(zadazi::base::ErrorRef::of(E::no_session(pn).with_context("encrypting")));
  EXPECT_TRUE(ctx.starts_with("encrypting: no session for ")) << ctx;
}

TEST(SignalProtocolErrorTest, FromEngineConversion) {
  struct Row {
    EngineError in;
    MessageKind kind;
    E::Kind out;
    const char* text;
  };
  const Row rows[] = {
      {EngineError::encoding("truncated field"), MessageKind::Whisper, E::Kind::InvalidProtobufEncoding,
       "invalid protobuf encoding"},
      {C::UnsupportedVersion, MessageKind::PreKey, E::Kind::UnrecognizedMessageVersion,
       "unrecognized message version 3"},
      {C::CryptoFailed, MessageKind::Whisper, E::Kind::Crypto, "cryptographic backend failed"},
      {C::AuthenticationFailed, MessageKind::PreKey, E::Kind::AuthenticationFailed, "authentication failed for PreKey"},
      {C::InvalidFraming, MessageKind::Whisper, E::Kind::InvalidMessage, "invalid Whisper: invalid ciphertext padding"},
      {C::MessageKeyUnavailable, MessageKind::Whisper, E::Kind::DuplicateMessage,
       "duplicate message, chain 0, counter 17"},
      {C::ReceiverChainClosed, MessageKind::Whisper, E::Kind::InvalidPersistedSession, "invalid persisted session"},
      {C::FutureGapExceeded, MessageKind::SenderKey, E::Kind::InvalidMessage,
       "invalid SenderKey: message counter exceeds future limit"},
      {C::CounterExhausted, MessageKind::Whisper, E::Kind::Engine, "counter exhausted"},
      {C::MissingSessionOrKey, MessageKind::Whisper, E::Kind::Engine, "required session or key is missing"},
      {C::IdentityKeyChanged, MessageKind::PreKey, E::Kind::Engine, "identity key changed"},
      {C::ReservationRequired, MessageKind::Whisper, E::Kind::Engine, "durable counter reservation is required"},
  };
  for (const auto& r : rows) {
    const auto e = E::from_engine(r.in, r.kind, 0, 17);
    EXPECT_EQ(e.kind(), r.out) << r.in.message();
    EXPECT_EQ(e.message(), r.text) << r.in.message();
  }
  EXPECT_EQ(E::from_engine(C::ReceiverChainClosed, MessageKind::Whisper, 0, 0).detail(), "receiver chain is closed");
}

TEST(SignalProtocolError, OnlyAFailedMacIsLoggedAndOnlyWhenWarningsPass) {
  using platform::log::Level;
  using C = EngineError::Code;
  platform::log::testing::CapturingLogger sink;
  {
    const platform::log::testing::ScopedLogger scope(&sink, Level::Warn);
    for (const C code : {C::UnsupportedVersion, C::CryptoFailed, C::InvalidFraming, C::MessageKeyUnavailable,
                         C::FutureGapExceeded, C::MissingSessionOrKey}) {
      (void)E::from_engine(code, MessageKind::Whisper, 0, 1);
    }
    EXPECT_TRUE(sink.take().empty());
    (void)E::from_engine(C::AuthenticationFailed, MessageKind::SenderKey, 0, 1);
    const auto records = sink.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Warn);
    EXPECT_EQ(records[0].target, "zadazi_libsignal::protocol::error");
    EXPECT_EQ(records[0].message, "MAC verification failed");
  }
  const platform::log::testing::ScopedLogger errors_only(&sink, Level::Error);
  EXPECT_EQ(E::from_engine(C::AuthenticationFailed, MessageKind::PreKey, 0, 1).message(),
            "authentication failed for PreKey");
  EXPECT_TRUE(sink.take().empty());
}

TEST(MessageKindTest, Names) {
  EXPECT_EQ(to_string(MessageKind::Plaintext), "Plaintext");
  EXPECT_EQ(to_string(MessageKind::SenderKey), "SenderKey");
}

}  // namespace
}  // namespace zadazi::libsignal::protocol
