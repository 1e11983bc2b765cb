#include "zadazi/noise/symmetric_state.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>

#include "tests/test_hex.h"

namespace zadazi::noise {
namespace {

using test::hex;
using Bytes = std::vector<uint8_t>;

Hash sha256(const Bytes& data) {
  Hash out{};
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

Bytes cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(SymmetricStateTest, ShortNamesArePaddedLongNamesHashed) {
  struct Case {
    std::string name;
    bool hashed;
  } cases[] = {
      {"Noise_XX_25519_AESGCM_SHA256", false},
      {"Noise_IK_25519_AESGCM_SHA256", false},
      {"Noise_XXfallback_25519_AESGCM_SHA256", true},
      {std::string(32, 'a'), false},
      {std::string(33, 'a'), true},
  };
  for (const auto& c : cases) {
    Bytes name(c.name.begin(), c.name.end());
    Bytes v;
    if (c.hashed) {
      auto h = sha256(name);
      v.assign(h.begin(), h.end());
    } else {
      v = name;
      v.resize(32, 0);
    }
    auto empty = SymmetricState::initialize(c.name, {});
    EXPECT_EQ(hex(empty.h()), hex(sha256(v))) << c.name;
    EXPECT_EQ(hex(empty.ck()), hex(v)) << c.name;
    EXPECT_EQ(hex(empty.k()), hex(v)) << c.name;
    EXPECT_EQ(empty.n(), 0u);
    Bytes prologue{0x57, 0x41, 0x06, 0x03};
    auto with = SymmetricState::initialize(c.name, prologue);
    EXPECT_EQ(hex(with.h()), hex(sha256(cat(v, prologue)))) << c.name;
  }
}

TEST(SymmetricStateTest, HkdfMatchesHmacDefinition) {
  Hash ck{};
  for (int i = 0; i < 32; ++i) ck[i] = static_cast<uint8_t>(i);
  Bytes ikm(32, 0x42);
  for (bool with_input : {true, false}) {
    auto [o1, o2] = noise_hkdf(ck, with_input ? std::span<const uint8_t>(ikm) : std::span<const uint8_t>());
    uint8_t temp[32], e1[32], e2[32];
    unsigned len = 0;
    static const uint8_t none = 0;
    HMAC(EVP_sha256(), ck.data(), 32, with_input ? ikm.data() : &none, with_input ? 32 : 0, temp, &len);
    const uint8_t one = 1;
    HMAC(EVP_sha256(), temp, 32, &one, 1, e1, &len);
    uint8_t m2[33];
    std::memcpy(m2, e1, 32);
    m2[32] = 2;
    HMAC(EVP_sha256(), temp, 32, m2, 33, e2, &len);
    EXPECT_EQ(hex(o1), hex(Bytes(e1, e1 + 32))) << with_input;
    EXPECT_EQ(hex(o2), hex(Bytes(e2, e2 + 32))) << with_input;
  }
}

TEST(SymmetricStateTest, EncryptEmptyGivesTagAndMixesIt) {
  auto st = SymmetricState::initialize("Noise_XX_25519_AESGCM_SHA256", {});
  const Hash before = st.h();
  auto c = st.encrypt_and_hash({});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->size(), 16u);
  Bytes expected_h_input(before.begin(), before.end());
  expected_h_input.insert(expected_h_input.end(), c->begin(), c->end());
  EXPECT_EQ(hex(st.h()), hex(sha256(expected_h_input)));
  EXPECT_EQ(st.n(), 1u);
}

TEST(SymmetricStateTest, RoundTripWithAssociatedHash) {
  auto a = SymmetricState::initialize("Noise_IK_25519_AESGCM_SHA256", {});
  auto b = a;
  Bytes msg{'h', 'e', 'l', 'l', 'o'};
  auto c = a.encrypt_and_hash(msg);
  ASSERT_TRUE(c.has_value());
  auto p = b.decrypt_and_hash(*c);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, msg);
  EXPECT_EQ(a.h(), b.h());
}

TEST(SymmetricStateTest, FailedDecryptKeepsHashAndConsumesNonce) {
  auto a = SymmetricState::initialize("Noise_XX_25519_AESGCM_SHA256", {});
  auto b = a;
  auto c0 = a.encrypt_and_hash(Bytes{1});
  auto c1 = a.encrypt_and_hash(Bytes{2});
  ASSERT_TRUE(c0 && c1);
  Bytes bad = *c0;
  bad.back() ^= 1;
  const Hash h = b.h();
  auto r = b.decrypt_and_hash(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, NoiseError::Kind::Decrypt);
  EXPECT_EQ(r.error().crypto, CryptoError::AuthFailed);
  EXPECT_EQ(r.error().message(), "AES-GCM decryption failed");
  EXPECT_EQ(b.h(), h);
  EXPECT_EQ(b.n(), 1u);
  auto shorty = b.decrypt_and_hash(Bytes(15, 0));
  ASSERT_FALSE(shorty.has_value());
  EXPECT_EQ(shorty.error().crypto, CryptoError::BadInput);
}

TEST(SymmetricStateTest, CounterLimit) {
  auto st = SymmetricState::initialize("Noise_XX_25519_AESGCM_SHA256", {});
  st.set_counter_for_tests(0xFFFFFFFEu);
  auto probe = st;
  ASSERT_TRUE(st.encrypt_and_hash(Bytes{1}).has_value());
  auto r = st.encrypt_and_hash(Bytes{1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "counter exhausted: nonce would be reused after 2^32 messages");
  EXPECT_EQ(st.n(), 0xFFFFFFFFu);
  auto d = st.decrypt_and_hash(Bytes(16, 0));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind, NoiseError::Kind::CounterExhausted);
  // The last good nonce is 00..00 FF FF FF FE.
  EXPECT_EQ(hex(GcmCipher::nonce(0xFFFFFFFEu)), "0000000000000000fffffffe");
}

TEST(SymmetricStateTest, MixDhRejectsBadKeys) {
  auto st = SymmetricState::initialize("Noise_XX_25519_AESGCM_SHA256", {});
  auto kp = KeyPair::generate();
  auto r = st.mix_dh(kp.private_key, Bytes(31, 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Crypto operation failed: invalid Curve25519 key encoding");
  auto z = st.mix_dh(kp.private_key, Bytes(32, 0));  // low-order point: all-zero agreement
  ASSERT_FALSE(z.has_value());
  EXPECT_EQ(z.error().message(), "Crypto operation failed: Curve25519 cryptographic operation failed");
}

TEST(SymmetricStateTest, SplitIsDeterministicAndDirectional) {
  auto st = SymmetricState::initialize("Noise_XX_25519_AESGCM_SHA256", {});
  auto [w1, r1] = st.split();
  auto [w2, r2] = st.split();
  Bytes out1, out2;
  ASSERT_TRUE(w1.seal_append(0, {}, Bytes{1, 2, 3}, out1).has_value());
  ASSERT_TRUE(w2.seal_append(0, {}, Bytes{1, 2, 3}, out2).has_value());
  EXPECT_EQ(out1, out2);
  EXPECT_FALSE(r1.open(0, {}, out1).has_value());
  EXPECT_TRUE(w2.open(0, {}, out1).has_value());
}

}  // namespace
}  // namespace zadazi::noise
