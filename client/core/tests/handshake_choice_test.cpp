#include "orvalis/core/handshake_choice.h"

#include <gtest/gtest.h>

namespace orvalis::client {
namespace {

namespace noise = zadazi::noise;
using H = noise::HandshakeError;
using N = noise::NoiseError;
using K = ClientHandshakeError::Kind;

noise::VerifiedServerCert chain() {
  noise::VerifiedServerCert c;
  c.intermediate_key.fill(1);
  c.leaf_key.fill(7);
  c.intermediate_not_before = 1000;
  c.intermediate_not_after = 9000;
  c.leaf_not_before = 2000;
  c.leaf_not_after = 5000;
  return c;
}

HandshakeInputs resumable(std::uint64_t now = 3000) {
  return HandshakeInputs{.paired = true, .cached_chain = chain(), .now_unix_seconds = now};
}

TEST(HandshakeChoiceTest, ResumesOnlyWhileEveryConditionHolds) {
  struct Case {
    const char* name;
    HandshakeInputs in;
    HandshakePattern expected;
  } cases[] = {
      {"valid cached chain", resumable(), HandshakePattern::Resume},
      {"first valid second", resumable(2000), HandshakePattern::Resume},
      {"last valid second", resumable(4999), HandshakePattern::Resume},
      {"leaf expired a second ago", resumable(5000), HandshakePattern::Full},
      {"leaf not yet valid", resumable(1999), HandshakePattern::Full},
      {"clock at zero", resumable(0), HandshakePattern::Full},
      {"no cached chain", HandshakeInputs{.paired = true, .cached_chain = std::nullopt, .now_unix_seconds = 3000}, HandshakePattern::Full},
  };
  for (Case& c : cases) {
    const HandshakeChoice choice = choose_handshake(c.in);
    EXPECT_EQ(choice.pattern, c.expected) << c.name;
    if (c.expected == HandshakePattern::Resume) {
      EXPECT_EQ(choice.server_static, chain().leaf_key) << c.name;
    }
  }
  HandshakeInputs in = resumable();
  in.always_full_handshake = true;
  EXPECT_EQ(choose_handshake(in).pattern, HandshakePattern::Full);
  in = resumable();
  in.paired = false;
  EXPECT_EQ(choose_handshake(in).pattern, HandshakePattern::Full);
  in = resumable();
  in.resume_failure_count = 1;  // the clear may not have been read back yet
  EXPECT_EQ(choose_handshake(in).pattern, HandshakePattern::Full);
  // An intermediate that expired first ends resumption too.
  in = resumable();
  in.cached_chain->intermediate_not_after = 2500;
  EXPECT_EQ(choose_handshake(in).pattern, HandshakePattern::Full);
}

TEST(HandshakeChoiceTest, OnlyCryptoFatalResumeFailuresForgetTheChain) {
  struct Case {
    ClientHandshakeError error;
    bool clears;
  } cases[] = {
      {ClientHandshakeError::core(H::proto_decode("bad")), true},
      {ClientHandshakeError::core(H::incomplete()), true},
      {ClientHandshakeError::core(H::cert("expired")), true},
      {ClientHandshakeError::core(H::invalid_length("server ephemeral", 32, 3)), true},
      {ClientHandshakeError::core(H::invalid_key_length()), true},
      {ClientHandshakeError::core(H::from(N::decrypt(noise::CryptoError::AuthFailed))), true},
      {ClientHandshakeError::core(H::from(N{N::Kind::CiphertextTooShort, {}, {}, 0, 0})), true},
      {ClientHandshakeError::core(H::from(N{N::Kind::InvalidKeyLength, {}, "key", 32, 1})), true},
      {ClientHandshakeError::core(H::from(N::counter_exhausted())), false},
      {ClientHandshakeError::core(H::from(N::encrypt(noise::CryptoError::BackendFailed))), false},
      {ClientHandshakeError::core(H::crypto("rng")), false},
      {ClientHandshakeError(K::Timeout), false},
      {ClientHandshakeError::transport(zadazi::base::make_error("reset")), false},
      {ClientHandshakeError(K::Disconnected), false},
      {ClientHandshakeError(K::StreamClosed), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clears_cached_chain(c.error, true, false), c.clears) << c.error.message();
    EXPECT_FALSE(clears_cached_chain(c.error, false, false)) << "no resume: " << c.error.message();
    EXPECT_FALSE(clears_cached_chain(c.error, true, true)) << "after fallback: " << c.error.message();
  }
}

TEST(HandshakeChoiceTest, ChainIsKeptOnlyForPairedDevices) {
  EXPECT_EQ(chain_to_store(chain(), true), chain());
  EXPECT_FALSE(chain_to_store(chain(), false).has_value());
  EXPECT_FALSE(chain_to_store(std::nullopt, true).has_value());  // a resumed handshake brings no chain
}

}  // namespace
}  // namespace orvalis::client
