#include "zadazi/crypto/random.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

#include "tests/hex.h"

namespace zadazi::crypto {
namespace {

using test_hex::from_hex;
using test_hex::to_hex;

template <std::size_t N>
std::array<std::uint8_t, N> arr(const std::vector<std::uint8_t>& v) {
  std::array<std::uint8_t, N> a{};
  std::copy_n(v.begin(), N, a.begin());
  return a;
}

// OpenSSL's ChaCha20 as an independent keystream: its 16-byte IV is the counter (LE) then the nonce.
std::vector<std::uint8_t> openssl_keystream(std::span<const std::uint8_t, 32> key, std::uint32_t counter,
                                            std::span<const std::uint8_t, 12> nonce, std::size_t length) {
  std::uint8_t iv[16];
  for (int i = 0; i < 4; ++i) iv[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  std::copy(nonce.begin(), nonce.end(), iv + 4);
  std::vector<std::uint8_t> out(length, 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv);
  EVP_EncryptUpdate(ctx, out.data(), &len, out.data(), static_cast<int>(length));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(ChaCha20, Rfc8439BlockVectors) {
  const auto key = arr<32>(from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
  const auto nonce = arr<12>(from_hex("000000090000004a00000000"));
  EXPECT_EQ(to_hex(chacha20_block(key, 1, nonce)),
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4ed2826446079faa0914c2d705d98b02a2b5129cd1"
            "de164eb9cbd083e8a2503c4e");
  const std::array<std::uint8_t, 32> zero_key{};
  const std::array<std::uint8_t, 12> zero_nonce{};
  EXPECT_EQ(to_hex(chacha20_block(zero_key, 0, zero_nonce)),
            "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a376a43b8f4"
            "1518a11cc387b669b2ee6586");
}

TEST(ChaCha20, BlockMatchesOpenSslOnRandomInputs) {
  std::mt19937 rng(5);
  for (int round = 0; round < 50; ++round) {
    std::array<std::uint8_t, 32> key;
    std::array<std::uint8_t, 12> nonce;
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    for (auto& b : nonce) b = static_cast<std::uint8_t>(rng());
    const std::uint32_t counter = round == 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(rng());
    SCOPED_TRACE(to_hex(key));
    EXPECT_EQ(to_hex(chacha20_block(key, counter, nonce)), to_hex(openssl_keystream(key, counter, nonce, 64)));
  }
}

TEST(ChaChaBlockRng, StreamIsTheKeystreamUnderTheSeed) {
  std::array<std::uint8_t, 32> seed;
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(200 - i);
  ChaChaBlockRng rng(seed);
  // More than one 64-word buffer, with an odd tail, to cross a refill.
  std::vector<std::uint8_t> drawn(600);
  rng.fill_bytes(std::span(drawn).first(32));
  rng.fill_bytes(std::span(drawn).subspan(32, 532));
  rng.fill_bytes(std::span(drawn).subspan(564, 36));
  const std::array<std::uint8_t, 12> zero_nonce{};
  EXPECT_EQ(to_hex(drawn), to_hex(openssl_keystream(seed, 0, zero_nonce, 600)));
  ChaChaBlockRng words(seed);
  const auto first = openssl_keystream(seed, 0, zero_nonce, 4);
  EXPECT_EQ(words.next_u32(), std::uint32_t(first[0]) | std::uint32_t(first[1]) << 8 | std::uint32_t(first[2]) << 16 |
                                  std::uint32_t(first[3]) << 24);
}

TEST(ChaChaBlockRng, SeedsItselfOnFirstUse) {
  ChaChaBlockRng a, b;
  EXPECT_FALSE(a.seeded());
  std::array<std::uint8_t, 32> x{}, y{};
  ASSERT_TRUE(a.fill(x).has_value());
  ASSERT_TRUE(b.fill(y).has_value());
  EXPECT_TRUE(a.seeded());
  EXPECT_NE(x, y);
}

TEST(ThreadRandom, FillsDistinctBuffers) {
  std::array<std::uint8_t, 32> x{}, y{};
  thread_rng_fill(x);
  ThreadRandom source;
  ASSERT_TRUE(source.fill(y).has_value());
  EXPECT_NE(x, y);
  EXPECT_NE(x, (std::array<std::uint8_t, 32>{}));
}

}  // namespace
}  // namespace zadazi::crypto
