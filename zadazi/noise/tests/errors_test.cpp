#include "zadazi/noise/errors.h"

#include <gtest/gtest.h>

#include "zadazi/base/dyn_error.h"

namespace zadazi::noise {
namespace {

NoiseError key_length(std::string name, size_t expected, size_t got) {
  return {NoiseError::Kind::InvalidKeyLength, CryptoError::BackendFailed, std::move(name), expected, got};
}
NoiseError unit(NoiseError::Kind kind) { return {kind, CryptoError::BackendFailed, {}, 0, 0}; }

TEST(NoiseErrorTest, EveryKindWithItsTextsAndSource) {
  struct Case {
    NoiseError error;
    std::string message;
    std::string debug;
    std::string source;  // empty: none
  };
  const Case cases[] = {
      {{NoiseError::Kind::InvalidPatternLength, CryptoError::BackendFailed, {}, 3, 2},
       "invalid pattern length: expected 3, got 2",
       "InvalidPatternLength { expected: 3, got: 2 }",
       ""},
      {NoiseError::encrypt(CryptoError::BadInput), "AES-GCM encryption failed", "Encrypt(BadInput)",
       "invalid cryptographic input"},
      {NoiseError::decrypt(CryptoError::AuthFailed), "AES-GCM decryption failed", "Decrypt(AuthFailed)",
       "authentication failed"},
      {unit(NoiseError::Kind::CiphertextTooShort), "ciphertext too short to contain authentication tag",
       "CiphertextTooShort", ""},
      {unit(NoiseError::Kind::HkdfExpandFailed), "HKDF expansion failed", "HkdfExpandFailed", ""},
      {key_length("ephemeral", 32, 31), "invalid key length for ephemeral: expected 32, got 31",
       "InvalidKeyLength { name: \"ephemeral\", expected: 32, got: 31 }", ""},
      {NoiseError::counter_exhausted(), "counter exhausted: nonce would be reused after 2^32 messages",
       "CounterExhausted", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    base::ErrorRef source = c.error.source();
    EXPECT_EQ(source ? source.message() : std::string(), c.source) << c.message;
    // Its text carries no content: the log-safe form is the message, also deep in a chain.
    base::DynError wrapped = base::add_context("sending a frame", HandshakeError::from(c.error));
    EXPECT_EQ(base::redacted_error_text(wrapped), "external error: external error: " + c.message);
  }
}

TEST(HandshakeErrorTest, EveryKindWithItsTextsAndSource) {
  struct Case {
    HandshakeError error;
    std::string message;
    std::string debug;
  };
  const Case cases[] = {
      {HandshakeError::proto_decode("truncated varint"), "Protobuf decoding error: truncated varint",
       "ProtoDecode(\"truncated varint\")"},
      {HandshakeError::incomplete(), "Handshake response is missing required parts", "IncompleteResponse"},
      {HandshakeError::crypto("invalid Curve25519 key encoding"),
       "Crypto operation failed: invalid Curve25519 key encoding", "Crypto(\"invalid Curve25519 key encoding\")"},
      {HandshakeError::cert("Missing leaf cert"), "Server certificate verification failed: Missing leaf cert",
       "CertVerification(\"Missing leaf cert\")"},
      {HandshakeError::invalid_length("server static", 48, 12), "Unexpected data length: expected 48, got 12 for server static",
       "InvalidLength { name: \"server static\", expected: 48, got: 12 }"},
      {HandshakeError::invalid_key_length(), "Invalid key length", "InvalidKeyLength"},
      {HandshakeError::from(NoiseError::decrypt(CryptoError::AuthFailed)),
       "Noise protocol error: AES-GCM decryption failed", "Noise(Decrypt(AuthFailed))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    const bool has_cause = c.error.kind == HandshakeError::Kind::Noise || c.error.kind == HandshakeError::Kind::ProtoDecode;
    EXPECT_EQ(static_cast<bool>(c.error.source()), has_cause) << c.message;
  }
}

TEST(HandshakeErrorTest, ADecodeFailureHasTheDecodeErrorAsItsCause) {
  const HandshakeError e = HandshakeError::proto_decode("truncated varint");
  const base::ErrorRef cause = e.source();
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause.message(), "truncated varint");
  EXPECT_FALSE(cause.source());
  EXPECT_EQ(cause.debug_string(), "DecodeError { description: \"truncated varint\" }");
  base::DynError chained = e;
  EXPECT_EQ(chained.alternate(), "Protobuf decoding error: truncated varint: truncated varint");
}

TEST(HandshakeErrorTest, ChainReachesTheProviderFailure) {
  base::DynError e = HandshakeError::from(NoiseError::decrypt(CryptoError::AuthFailed));
  EXPECT_EQ(e.alternate(), "Noise protocol error: AES-GCM decryption failed: AES-GCM decryption failed: "
                           "authentication failed");
  ASSERT_NE(base::find_in_chain<NoiseError>(e), nullptr);
  ASSERT_NE(base::find_in_chain<CryptoError>(e), nullptr);
  EXPECT_EQ(*base::find_in_chain<CryptoError>(e), CryptoError::AuthFailed);
}

}  // namespace
}  // namespace zadazi::noise
