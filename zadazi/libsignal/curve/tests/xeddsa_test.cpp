#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

#include "tests/bn_util.h"
#include "tests/test_util.h"
#include "zadazi/crypto/digest.h"
#include "zadazi/libsignal/curve/edwards.h"
#include "zadazi/libsignal/curve/keys.h"
#include "zadazi/libsignal/curve/scalar.h"

namespace zadazi::libsignal::curve {
namespace {

using namespace testing_util;

// A random source that always fails.
class FailingSource final : public crypto::RandomSource {
 public:
  std::expected<void, crypto::RandomError> fill(std::span<std::uint8_t>) override {
    return std::unexpected(crypto::RandomError::SourceFailed);
  }
};

// A deterministic source for reproducible signatures.
class SeededSource final : public crypto::RandomSource {
 public:
  explicit SeededSource(std::uint64_t seed) : rng_(seed) {}
  std::expected<void, crypto::RandomError> fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
    return {};
  }

 private:
  std::mt19937_64 rng_;
};

bool sodium_verifies(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& sig) {
  const std::array<std::uint8_t, 32> edwards = montgomery_to_edwards(key.bytes());
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), edwards.data()) == 0;
}

TEST(XEdDsa, SignaturesVerifyHereAndUnderLibsodiumEd25519) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937_64 rng(31);
  SeededSource source(99);
  for (int i = 0; i < 48; ++i) {
    const KeyPair pair = KeyPair::from_private(PrivateKey(random_array<32>(rng)));
    std::vector<std::uint8_t> message(static_cast<std::size_t>(rng() % 200));
    for (auto& b : message) b = static_cast<std::uint8_t>(rng());
    SCOPED_TRACE(to_hex(pair.private_key.bytes().array()));
    auto sig = pair.private_key.sign(message, source);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ((*sig)[63] & 0x80, 0);
    EXPECT_TRUE(pair.public_key.verify_signature(message, *sig));
    EXPECT_TRUE(sodium_verifies(pair.public_key, message, *sig));
    // The expanded key's Edwards public key is the converted Montgomery key.
    EXPECT_EQ(to_hex(pair.private_key.signing_key().edwards_public()),
              to_hex(montgomery_to_edwards(pair.public_key.bytes())));
  }
}

TEST(XEdDsa, RandomNonceMakesSignaturesDiffer) {
  const KeyPair pair = KeyPair::generate();
  const std::vector<std::uint8_t> message = {1, 2, 3};
  crypto::ThreadRandom source;
  const auto a = pair.private_key.sign(message, source);
  const auto b = pair.private_key.sign(message, source);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(pair.public_key.verify_signature(message, *a));
  EXPECT_TRUE(pair.public_key.verify_signature(message, *b));
}

TEST(XEdDsa, SigningEntriesAgree) {
  const KeyPair pair = KeyPair::generate();
  const auto& priv = pair.private_key.bytes();
  const std::vector<std::uint8_t> message(77, 0x42);
  crypto::ThreadRandom source;
  const auto entry = SigningKeyCacheEntry::make(priv.span());
  EXPECT_EQ(entry->public_key, pair.public_key);
  auto other = priv.array();
  other[5] ^= 1;
  const auto other_entry = SigningKeyCacheEntry::make(other);
  const std::expected<Signature, crypto::RandomError> sigs[] = {
      sign_with_private_key(priv.span(), message, source),
      pair.private_key.signing_key().sign(message, source),
      sign_with_cached_key(entry.get(), priv.span(), message, source),
      sign_with_cached_key(nullptr, priv.span(), message, source),
      // An entry for another key is ignored.
      sign_with_cached_key(other_entry.get(), priv.span(), message, source),
  };
  for (const auto& sig : sigs) {
    ASSERT_TRUE(sig.has_value());
    EXPECT_TRUE(pair.public_key.verify_signature(message, *sig));
  }
}

TEST(XEdDsa, FailingRandomSourceMakesNoSignature) {
  const KeyPair pair = KeyPair::generate();
  const std::vector<std::uint8_t> message = {9};
  FailingSource failing;
  const auto entry = SigningKeyCacheEntry::make(pair.private_key.bytes().span());
  EXPECT_EQ(pair.private_key.sign(message, failing).error(), crypto::RandomError::SourceFailed);
  EXPECT_EQ(sign_with_private_key(pair.private_key.bytes().span(), message, failing).error(),
            crypto::RandomError::SourceFailed);
  EXPECT_EQ(sign_with_cached_key(entry.get(), pair.private_key.bytes().span(), message, failing).error(),
            crypto::RandomError::SourceFailed);
}

// Montgomery u = (1 + y) / (1 - y) of an Edwards encoding, by bignums.
std::array<std::uint8_t, 32> edwards_to_montgomery(std::span<const std::uint8_t, 32> edwards) {
  const Bn p = bn_prime_p();
  std::array<std::uint8_t, 32> y_bytes;
  std::copy(edwards.begin(), edwards.end(), y_bytes.begin());
  y_bytes[31] &= 0x7F;
  const Bn y = bn_from_le(y_bytes);
  Bn one(BN_new());
  BN_one(one.get());
  const Bn num = bn_mod_add(one.get(), y.get(), p.get());
  const Bn den = bn_mod_sub(one.get(), y.get(), p.get());
  return bn_to_le(bn_mod_mul(num.get(), bn_mod_inverse(den.get(), p.get()).get(), p.get()).get());
}

// An Ed25519 signature in the form this verifier reads: the key as its Montgomery u, its sign bit in S.
struct Converted {
  PublicKey key;
  Signature signature;
};
Converted convert(std::span<const std::uint8_t, 32> edwards_key, std::span<const std::uint8_t, 64> ed_signature) {
  Converted out{PublicKey(edwards_to_montgomery(edwards_key)), {}};
  std::copy(ed_signature.begin(), ed_signature.end(), out.signature.begin());
  out.signature[63] |= edwards_key[31] & 0x80;
  return out;
}

TEST(XEdDsaVerify, Rfc8032VectorsThroughOurVerifier) {
  ASSERT_GE(sodium_init(), 0);
  const struct {
    const char *public_key, *message, *signature;
  } rows[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
       "e24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302"
       "aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed"
       "28dc027beceea1ec40a"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.public_key);
    const auto key = hex_array<32>(row.public_key);
    const auto sig = hex_array<64>(row.signature);
    const auto message = from_hex(row.message);
    ASSERT_EQ(crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()), 0);
    const Converted c = convert(key, sig);
    EXPECT_TRUE(c.key.verify_signature(message, c.signature));
    auto tampered = message;
    tampered.push_back(0);
    EXPECT_FALSE(c.key.verify_signature(tampered, c.signature));
  }
}

TEST(XEdDsaVerify, LibsodiumSignaturesOfEitherSignVerifyWithTheSignInS) {
  ASSERT_GE(sodium_init(), 0);
  int with_sign[2] = {0, 0};
  std::mt19937_64 rng(37);
  for (int i = 0; i < 40; ++i) {
    std::array<std::uint8_t, 32> pk, seed = random_array<32>(rng);
    std::array<std::uint8_t, 64> sk, sig;
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    const std::vector<std::uint8_t> message(static_cast<std::size_t>(i), static_cast<std::uint8_t>(i));
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
    const Converted c = convert(pk, sig);
    ++with_sign[pk[31] >> 7];
    SCOPED_TRACE(to_hex(pk));
    EXPECT_TRUE(c.key.verify_signature(message, c.signature));
    auto flipped = c.signature;
    flipped[63] ^= 0x80;  // the other sign names the negated key
    EXPECT_FALSE(c.key.verify_signature(message, flipped));
  }
  EXPECT_GT(with_sign[0], 0);
  EXPECT_GT(with_sign[1], 0);
}

struct Signed {
  KeyPair pair;
  std::vector<std::uint8_t> message;
  Signature signature;
};

Signed make_signed(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  SeededSource source(seed + 1);
  Signed out{KeyPair::from_private(PrivateKey(random_array<32>(rng))), std::vector<std::uint8_t>(33, 0x11), {}};
  out.signature = *out.pair.private_key.sign(out.message, source);
  return out;
}

// s + l, when it stays below 2^253.
std::optional<Signature> add_order(const Signature& sig) {
  const Bn s = bn_from_le(std::span<const std::uint8_t>(sig).subspan(32));
  Bn sum(BN_new());
  BN_add(sum.get(), s.get(), bn_order_l().get());
  if (BN_num_bits(sum.get()) > 253) return std::nullopt;
  Signature out = sig;
  const auto bytes = bn_to_le(sum.get());
  std::copy(bytes.begin(), bytes.end(), out.begin() + 32);
  return out;
}

TEST(XEdDsaVerify, RefusalRows) {
  const Signed base = make_signed(41);
  ASSERT_TRUE(base.pair.public_key.verify_signature(base.message, base.signature));
  auto with = [&](auto change) {
    Signature s = base.signature;
    change(s);
    return s;
  };
  const struct {
    const char* name;
    Signature signature;
  } rows[] = {
      {"R changed", with([](Signature& s) { s[3] ^= 0x01; })},
      {"bit 255 of S set", with([](Signature& s) { s[63] |= 0x80; })},
      {"S top byte 0x20", with([](Signature& s) { s[63] = 0x20; })},
      {"S top byte 0x7f", with([](Signature& s) { s[63] = 0x7F; })},
      {"S changed", with([](Signature& s) { s[40] ^= 0x04; })},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(base.pair.public_key.verify_signature(base.message, row.signature));
  }
  auto message = base.message;
  message[0] ^= 1;
  EXPECT_FALSE(base.pair.public_key.verify_signature(message, base.signature));
}

TEST(XEdDsaVerify, AcceptsSPlusTheOrderUnlikeRfc8032) {
  // RFC 8032 refuses s >= l; this verifier reduces any s below 2^253 once, as its peers do, so s + l verifies.
  ASSERT_GE(sodium_init(), 0);
  int tried = 0;
  for (std::uint64_t seed = 100; seed < 140 && tried < 5; ++seed) {
    const Signed sig = make_signed(seed);
    const auto bumped = add_order(sig.signature);
    if (!bumped) continue;
    ++tried;
    EXPECT_TRUE(sig.pair.public_key.verify_signature(sig.message, *bumped));
    const auto edwards = montgomery_to_edwards(sig.pair.public_key.bytes());
    EXPECT_NE(crypto_sign_verify_detached(bumped->data(), sig.message.data(), sig.message.size(), edwards.data()), 0);
  }
  EXPECT_GT(tried, 0);
}

TEST(XEdDsaVerify, KeysOutsideTheRangeOrOfSmallOrder) {
  // A signature under u = 9 (secret scalar 1, so A = B), made by hand.
  const Scalar r = Scalar::from_bytes_reduced(hex_array<32>("2a"));
  const std::vector<std::uint8_t> message = {'m'};
  const auto big_r = mul_base(r).compress();
  crypto::Sha512 h;
  h.update(big_r);
  h.update(EdwardsPoint::basepoint().compress());
  h.update(message);
  const Scalar s = Scalar::add(r, Scalar::from_digest(h));
  Signature sig;
  std::copy(big_r.begin(), big_r.end(), sig.begin());
  std::copy(s.bytes.begin(), s.bytes.end(), sig.begin() + 32);
  EXPECT_TRUE(PublicKey(hex_array<32>("09")).verify_signature(message, sig));
  const char* refused[] = {
      "f6ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // 9 + p, the same residue
      "0900000000000000000000000000000000000000000000000000000000000080",  // bit 255 set
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1: no Edwards image
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p
      "0000000000000000000000000000000000000000000000000000000000000000",  // small order
      "0100000000000000000000000000000000000000000000000000000000000000",  // maps to the identity
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
  };
  for (const char* key : refused) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(PublicKey(hex_array<32>(key)).verify_signature(message, sig));
    EXPECT_FALSE(VerifyingKey::prepare(PublicKey(hex_array<32>(key))).has_value());
  }
}

TEST(XEdDsaVerify, PreparedKeyAgreesWithOneShotVerification) {
  const Signed a = make_signed(51), b = make_signed(52);
  const auto prepared = VerifyingKey::prepare(a.pair.public_key);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_TRUE(prepared->verify(a.message, a.signature));
  EXPECT_FALSE(prepared->verify(b.message, b.signature));
  // The decoding with one exponentiation equals the projective decoding followed by compression.
  std::mt19937_64 rng(53);
  for (int i = 0; i < 16; ++i) {
    const PublicKey key = KeyPair::from_private(PrivateKey(random_array<32>(rng))).public_key;
    const auto point = EdwardsPoint::from_montgomery(key.bytes(), 0);
    ASSERT_TRUE(point.has_value());
    EXPECT_EQ(to_hex(point->compress()), to_hex(montgomery_to_edwards(key.bytes())));
  }
}

}  // namespace
}  // namespace zadazi::libsignal::curve
