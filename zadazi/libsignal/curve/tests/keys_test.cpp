#include "zadazi/libsignal/curve/keys.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <velmora_test/expected_matchers.h>

#include <thread>
#include <vector>

#include "tests/test_util.h"

namespace zadazi::libsignal::curve {
namespace {

using namespace testing_util;
using velmora_test::ErrorIs;

constexpr const char* kAlicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr const char* kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr const char* kBobPrivate = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr const char* kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr const char* kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

TEST(Clamp, EdgeBytes) {
  auto ones = filled<32>(0xFF);
  clamp(ones);
  auto expected = filled<32>(0xFF);
  expected[0] = 0xF8;
  expected[31] = 0x7F;
  EXPECT_EQ(ones, expected);
  std::array<std::uint8_t, 32> zeros{};
  clamp(zeros);
  std::array<std::uint8_t, 32> expected_zero{};
  expected_zero[31] = 0x40;
  EXPECT_EQ(zeros, expected_zero);
}

TEST(PublicKeyDerivation, Rfc7748KeyPairs) {
  const PrivateKey alice(hex_array<32>(kAlicePrivate));
  const PrivateKey bob(hex_array<32>(kBobPrivate));
  EXPECT_EQ(to_hex(alice.public_key().bytes()), kAlicePublic);
  EXPECT_EQ(to_hex(bob.public_key().bytes()), kBobPublic);
}

TEST(PublicKeyDerivation, UnclampedEqualsClampedAndMatchesLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937_64 rng(17);
  for (int i = 0; i < 64; ++i) {
    auto raw = random_array<32>(rng);
    if (i == 0) raw = filled<32>(0xFF);
    if (i == 1) raw = filled<32>(0x00);
    auto clamped = raw;
    clamp(clamped);
    SCOPED_TRACE(to_hex(raw));
    const PublicKey derived = PrivateKey(raw).public_key();
    EXPECT_EQ(derived, PrivateKey(clamped).public_key());
    std::array<std::uint8_t, 32> expected;
    ASSERT_EQ(crypto_scalarmult_base(expected.data(), raw.data()), 0);
    EXPECT_EQ(to_hex(derived.bytes()), to_hex(expected));
    EXPECT_EQ(derived.bytes(), x25519(raw, hex_array<32>("09")));
  }
}

TEST(Agreement, Rfc7748SharedSecretFromBothSides) {
  const PrivateKey alice(hex_array<32>(kAlicePrivate));
  const PrivateKey bob(hex_array<32>(kBobPrivate));
  auto ab = alice.agree(PublicKey(hex_array<32>(kBobPublic)));
  auto ba = bob.agree(PublicKey(hex_array<32>(kAlicePublic)));
  ASSERT_TRUE(ab.has_value());
  ASSERT_TRUE(ba.has_value());
  EXPECT_EQ(to_hex(ab->array()), kShared);
  EXPECT_EQ(to_hex(ba->array()), kShared);
}

TEST(Agreement, Rfc7748FunctionVectors) {
  const struct {
    const char *scalar, *u, *out;
  } rows[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.scalar);
    EXPECT_EQ(to_hex(x25519(hex_array<32>(row.scalar), hex_array<32>(row.u))), row.out);
    std::array<std::uint8_t, 32> sodium_out;
    ASSERT_EQ(crypto_scalarmult(sodium_out.data(), hex_array<32>(row.scalar).data(), hex_array<32>(row.u).data()), 0);
    EXPECT_EQ(to_hex(sodium_out), row.out);
  }
  // The iterated test: k = u = 9, then k <- X25519(k, u), u <- old k.
  std::array<std::uint8_t, 32> k = hex_array<32>("09"), u = k;
  for (int i = 1; i <= 1000; ++i) {
    const auto next = x25519(k, u);
    u = k;
    k = next;
    if (i == 1) {
      EXPECT_EQ(to_hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(Agreement, MatchesLibsodiumOnRandomKeys) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937_64 rng(23);
  for (int i = 0; i < 64; ++i) {
    const auto scalar = random_array<32>(rng);
    auto peer = random_array<32>(rng);
    if (i % 2) peer[31] &= 0x7F;
    std::array<std::uint8_t, 32> expected;
    SCOPED_TRACE(to_hex(peer));
    // libsodium masks bit 255 of the peer key, as RFC 7748 asks; so do we.
    const int rc = crypto_scalarmult(expected.data(), scalar.data(), peer.data());
    auto ours = PrivateKey(scalar).agree(PublicKey(peer));
    if (rc != 0) {
      EXPECT_FALSE(ours.has_value());
      continue;
    }
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(to_hex(ours->array()), to_hex(expected));
  }
}

TEST(Agreement, SmallOrderPeersAreRefused) {
  const PrivateKey key(hex_array<32>(kAlicePrivate));
  const char* peers[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1 (order 2 on the twist side)
  };
  for (const char* peer : peers) {
    SCOPED_TRACE(peer);
    EXPECT_THAT(key.agree(PublicKey(hex_array<32>(peer))), ErrorIs(CurveError::Crypto));
  }
  EXPECT_EQ(message(CurveError::Crypto), "Curve25519 cryptographic operation failed");
}

TEST(Agreement, BitTwoFiftyFiveOfThePeerIsIgnored) {
  const PrivateKey key(hex_array<32>(kAlicePrivate));
  auto peer = hex_array<32>(kBobPublic);
  auto high = peer;
  high[31] |= 0x80;
  EXPECT_EQ(key.agree(PublicKey(peer))->array(), key.agree(PublicKey(high))->array());
}

TEST(KeyEncoding, DecodeRows) {
  const auto k = hex_array<32>(kBobPublic);
  std::vector<std::uint8_t> typed = {0x05};
  typed.insert(typed.end(), k.begin(), k.end());
  auto wrong_type = typed;
  wrong_type[0] = 0x06;
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool ok;
  } rows[] = {
      {"typed 33", typed, true},
      {"bare 32", std::vector<std::uint8_t>(k.begin(), k.end()), true},
      {"type 0x06", wrong_type, false},
      {"31 bytes", std::vector<std::uint8_t>(k.begin(), k.end() - 1), false},
      {"34 bytes",
       [&] {
         auto v = typed;
         v.push_back(0);
         return v;
       }(),
       false},
      {"empty", {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = PublicKey::decode(row.bytes);
    ASSERT_EQ(decoded.has_value(), row.ok);
    if (row.ok) {
      EXPECT_EQ(decoded->bytes(), k);
    }
  }
  const auto serialized = PublicKey(k).serialize();
  EXPECT_EQ(std::vector<std::uint8_t>(serialized.begin(), serialized.end()), typed);
}

TEST(KeyPairGeneration, ClampedAndConsistent) {
  for (int i = 0; i < 8; ++i) {
    const KeyPair pair = KeyPair::generate();
    const auto& k = pair.private_key.bytes();
    EXPECT_EQ(k[0] & 7, 0);
    EXPECT_EQ(k[31] & 0xC0, 0x40);
    EXPECT_EQ(pair.public_key, pair.private_key.public_key());
    EXPECT_FALSE(pair.private_key.has_signing_key());
  }
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 1;
  crypto::ChaChaBlockRng rng_a(seed), rng_b(seed);
  const KeyPair a = KeyPair::generate(rng_a);
  std::array<std::uint8_t, 32> drawn;
  rng_b.fill_bytes(drawn);
  clamp(drawn);
  EXPECT_EQ(a.private_key.bytes().array(), drawn);
  const KeyPair b = KeyPair::generate(rng_a);
  EXPECT_NE(a.public_key, b.public_key);
}

TEST(SigningSlot, ConcurrentFirstSignersAllProduceValidSignatures) {
  for (int round = 0; round < 10; ++round) {
    const KeyPair pair = KeyPair::generate();
    const std::vector<std::uint8_t> message = {static_cast<std::uint8_t>(round)};
    std::vector<Signature> sigs(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        crypto::ThreadRandom source;
        sigs[t] = *pair.private_key.sign(message, source);
      });
    for (auto& th : threads) th.join();
    for (const Signature& sig : sigs) EXPECT_TRUE(pair.public_key.verify_signature(message, sig));
  }
}

TEST(SigningSlot, FilledOnceAndSharedBetweenThreads) {
  const KeyPair pair = KeyPair::generate();
  EXPECT_FALSE(pair.private_key.has_signing_key());
  {
    // One signature fills the slot; a second one reads the same expansion.
    const KeyPair signer = KeyPair::generate();
    crypto::ThreadRandom source;
    const std::uint8_t message[] = {1};
    ASSERT_TRUE(signer.private_key.sign(message, source).has_value());
    EXPECT_TRUE(signer.private_key.has_signing_key());
    const ExpandedSigningKey* first = &signer.private_key.signing_key();
    ASSERT_TRUE(signer.private_key.sign(message, source).has_value());
    EXPECT_EQ(&signer.private_key.signing_key(), first);
  }
  std::vector<const ExpandedSigningKey*> seen(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { seen[t] = &pair.private_key.signing_key(); });
  for (auto& th : threads) th.join();
  EXPECT_TRUE(pair.private_key.has_signing_key());
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(pair.private_key.signing_key().bytes(),
            ExpandedSigningKey::from_private(pair.private_key.bytes().span()).bytes());
  const PrivateKey copy = pair.private_key;
  EXPECT_TRUE(copy.has_signing_key());
  EXPECT_TRUE(copy == pair.private_key);
}

}  // namespace
}  // namespace zadazi::libsignal::curve
