#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

#include "tests/bn_util.h"
#include "tests/test_util.h"
#include "zadazi/libsignal/curve/edwards.h"
#include "zadazi/libsignal/curve/keys.h"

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

}  // namespace
}  // namespace zadazi::libsignal::curve
