#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <velmora_test/expected_matchers.h>

#include <random>
#include <string>
#include <vector>

#include "tests/hex.h"
#include "zadazi/crypto/digest.h"

namespace zadazi::crypto {
namespace {

using test_hex::bytes_of;
using test_hex::from_hex;
using test_hex::to_hex;
using velmora_test::ErrorIs;
using velmora_test::IsOk;

std::vector<std::uint8_t> repeat(std::uint8_t byte, std::size_t n) { return std::vector<std::uint8_t>(n, byte); }

std::vector<std::uint8_t> counting(std::uint8_t first, std::uint8_t last) {
  std::vector<std::uint8_t> out;
  for (int b = first; b <= last; ++b) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

struct HmacCase {
  const char* name;
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> data;
  const char* mac_prefix;  // RFC 4231 case 5 publishes only 128 bits
};

TEST(HmacSha256, Rfc4231Vectors) {
  const HmacCase cases[] = {
      {"case 1", repeat(0x0b, 20), bytes_of("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", repeat(0xaa, 20), repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", counting(0x01, 0x19), repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 5", repeat(0x0c, 20), bytes_of("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {"case 6", repeat(0xaa, 131), bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7", repeat(0xaa, 131),
       bytes_of("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
                "to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const HmacCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string list_form = to_hex(hmac_sha256_concat(c.key, {ByteView(c.data)}));
    EXPECT_EQ(list_form.substr(0, std::string(c.mac_prefix).size()), c.mac_prefix);
    auto mac = Hmac::new_by_name("HmacSha256", c.key);
    ASSERT_TRUE(mac.has_value());
    mac->update(c.data);
    EXPECT_EQ(to_hex(mac->finalize()), list_form);
  }
}

TEST(HmacSha256, SplitsOfTheMessageGiveTheSameMac) {
  const auto key = bytes_of("key");
  const auto ab = bytes_of("ab"), c = bytes_of("c"), a = bytes_of("a"), bc = bytes_of("bc"), abc = bytes_of("abc");
  const Digest32 whole = hmac_sha256_concat(key, {ByteView(abc)});
  EXPECT_EQ(hmac_sha256_concat(key, {ByteView(ab), ByteView(c)}), whole);
  EXPECT_EQ(hmac_sha256_concat(key, {ByteView(a), ByteView(bc)}), whole);
  EXPECT_EQ(hmac_sha256_concat(key, ByteView(a), ByteView(bc)), whole);
  EXPECT_EQ(hmac_sha256_concat(key, std::span<const ByteView>{}), hmac_sha256_concat(key, {ByteView()}));
}

TEST(HmacSha256, KeyLengthsAroundTheBlockSize) {
  const auto message = bytes_of("message");
  const auto long_key = repeat(0x42, 65);
  const Digest32 digest = sha256(long_key);
  EXPECT_EQ(hmac_sha256_concat(long_key, {ByteView(message)}), hmac_sha256_concat(digest, {ByteView(message)}));
  // Cross-check with OpenSSL's own HMAC for keys of 0..130 bytes and random messages.
  std::mt19937 rng(7);
  for (std::size_t key_len = 0; key_len <= 130; ++key_len) {
    std::vector<std::uint8_t> key(key_len), data(rng() % 300);
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    unsigned char expected[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), expected, &len);
    SCOPED_TRACE(key_len);
    EXPECT_EQ(to_hex(hmac_sha256_concat(key, {ByteView(data)})), to_hex(std::span<const std::uint8_t>(expected, 32)));
  }
}

TEST(HmacSha256, FinalizeStartsOverUnderTheSameKey) {
  Hmac mac = Hmac::sha256(bytes_of("k"));
  const auto data = bytes_of("same bytes");
  mac.update(data);
  const Digest32 first = mac.finalize();
  mac.update(data);
  EXPECT_EQ(mac.finalize(), first);
}

TEST(HmacSha256, UnknownAlgorithmNames) {
  const char* names[] = {"hmacsha256", "", "HmacSha512", "HmacSha2566", "HMACSHA256"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    auto mac = Hmac::new_by_name(name, bytes_of("k"));
    ASSERT_FALSE(mac.has_value());
    EXPECT_EQ(mac.error().kind, CipherInitError::Kind::UnknownAlgorithm);
    EXPECT_EQ(mac.error().message(), std::string("unknown MAC algorithm: ") + name);
  }
  EXPECT_EQ(Hmac::new_by_name("hmacsha256", {}).error().debug_string(), "UnknownAlgorithm(\"MAC\", \"hmacsha256\")");
}

TEST(ChainKeyStep, SeedAndNextKeyAreTheTwoMacs) {
  std::array<std::uint8_t, 32> chain{};
  for (int i = 0; i < 32; ++i) chain[i] = static_cast<std::uint8_t>(i * 7);
  const ChainStep step = chain_key_step(chain);
  const std::uint8_t one = 1, two = 2;
  EXPECT_EQ(step.message_key_seed.array(), hmac_sha256_concat(chain, {ByteView(&one, 1)}));
  EXPECT_EQ(step.next_chain_key.array(), hmac_sha256_concat(chain, {ByteView(&two, 1)}));
}

struct HkdfCase {
  const char* name;
  std::vector<std::uint8_t> ikm, salt, info;
  const char* okm;
};

TEST(Hkdf, Rfc5869Vectors) {
  const HkdfCase cases[] = {
      {"case 1", repeat(0x0b, 22), counting(0x00, 0x0c), counting(0xf0, 0xf9),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 2", counting(0x00, 0x4f), counting(0x60, 0xaf), counting(0xb0, 0xff),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
       "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case 3",
       repeat(0x0b, 22),
       {},
       {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const HkdfCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> out(std::string_view(c.okm).size() / 2);
    ASSERT_THAT(hkdf_sha256_with_salt(c.salt, c.ikm, c.info, out), IsOk());
    EXPECT_EQ(to_hex(out), c.okm);
  }
}

TEST(Hkdf, ZeroSaltFormMatchesEmptySaltAndOpenSsl) {
  std::mt19937 rng(11);
  for (std::size_t length : {0u, 1u, 31u, 32u, 33u, 48u, 64u, 80u, 1000u, 8160u}) {
    std::vector<std::uint8_t> ikm(rng() % 70), info(rng() % 20);
    for (auto& b : ikm) b = static_cast<std::uint8_t>(rng());
    for (auto& b : info) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> zero(length), empty(length), zero32(length);
    const std::uint8_t zeros[32] = {};
    ASSERT_THAT(hkdf_sha256_zero_salt(ikm, info, zero), IsOk());
    ASSERT_THAT(hkdf_sha256_with_salt({}, ikm, info, empty), IsOk());
    ASSERT_THAT(hkdf_sha256_with_salt(zeros, ikm, info, zero32), IsOk());
    SCOPED_TRACE(length);
    EXPECT_EQ(zero, empty);
    EXPECT_EQ(zero, zero32);
    if (length == 0) continue;
    // OpenSSL's own HKDF as the independent reference.
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    ASSERT_NE(pctx, nullptr);
    ASSERT_EQ(EVP_PKEY_derive_init(pctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_hkdf_md(pctx, EVP_sha256()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set1_hkdf_salt(pctx, zeros, 32), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set1_hkdf_key(pctx, ikm.empty() ? zeros : ikm.data(), static_cast<int>(ikm.size())), 1);
    ASSERT_EQ(EVP_PKEY_CTX_add1_hkdf_info(pctx, info.data(), static_cast<int>(info.size())), 1);
    std::vector<std::uint8_t> expected(length);
    std::size_t out_len = length;
    ASSERT_EQ(EVP_PKEY_derive(pctx, expected.data(), &out_len), 1);
    EVP_PKEY_CTX_free(pctx);
    EXPECT_EQ(zero, expected);
  }
}

TEST(Hkdf, OutputLengthLimit) {
  const auto ikm = bytes_of("input");
  std::vector<std::uint8_t> max(kHkdfMaxOutput);
  EXPECT_THAT(hkdf_sha256_zero_salt(ikm, {}, max), IsOk());
  std::vector<std::uint8_t> over(kHkdfMaxOutput + 1, 0xAB);
  EXPECT_THAT(hkdf_sha256_zero_salt(ikm, {}, over), ErrorIs(CryptoError::BackendFailed));
  EXPECT_THAT(hkdf_sha256_with_salt(ikm, ikm, {}, over), ErrorIs(CryptoError::BackendFailed));
  EXPECT_EQ(over, std::vector<std::uint8_t>(kHkdfMaxOutput + 1, 0xAB));
  EXPECT_EQ(message(CryptoError::BackendFailed), "cryptographic backend failed");
  EXPECT_THAT(hkdf_sha256_zero_salt(ikm, {}, std::span<std::uint8_t>()), IsOk());
}

TEST(Sha, KnownDigestsAndMidStates) {
  EXPECT_EQ(to_hex(sha256(bytes_of("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha512(bytes_of("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423"
            "643ce80e2a9ac94fa54ca49f");
  Sha256 h;
  h.update(bytes_of("a"));
  Sha256 copy = h;
  h.update(bytes_of("bc"));
  copy.update(bytes_of("bc"));
  EXPECT_EQ(h.finalize(), copy.finalize());
}

}  // namespace
}  // namespace zadazi::crypto
