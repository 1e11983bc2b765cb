#include "zadazi/crypto/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zadazi/crypto/encoding.h"
#include "zadazi/crypto/hkdf.h"
#include "zadazi/crypto/random.h"
#include "zadazi/crypto/report_buffer.h"
#include "zadazi/crypto/siphash.h"
#include "hex.h"

namespace zadazi::crypto {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Sha256, KnownAnswers) {
  EXPECT_EQ(hex_lower(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_lower(sha256(bytes_of("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HmacSha256, Rfc4231CaseTwo) {
  EXPECT_EQ(hex_lower(hmac_sha256(bytes_of("Jefe"), bytes_of("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(HmacSha256, FinalizeResetStartsAgainKeyed) {
  Hmac mac = Hmac::sha256(bytes_of("Jefe"));
  mac.update(bytes_of("what do ya "));
  mac.update(bytes_of("want for nothing?"));
  const auto first = mac.finalize();
  mac.update(bytes_of("what do ya want for nothing?"));
  EXPECT_EQ(mac.finalize(), first);
  EXPECT_EQ(mac.finalize(), hmac_sha256(bytes_of("Jefe"), {}));
}

TEST(Pbkdf2HmacSha256, PublishedVectorsAndShortOutputs) {
  // RFC 7914 section 11 and the widely published PBKDF2-HMAC-SHA256 values; the 64-byte outputs take two
  // blocks.
  struct Case {
    const char* password;
    const char* salt;
    std::uint32_t iterations;
    const char* hex;
  } cases[] = {
      {"password", "salt", 1, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {"password", "salt", 2, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
      {"password", "salt", 4096, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30bd"
       "509"
       "112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1d07"
       "8"
       "478f62b397f33c8d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iterations);
    std::vector<std::uint8_t> out(std::string_view(c.hex).size() / 2);
    ASSERT_TRUE(pbkdf2_hmac_sha256(bytes_of(c.password), bytes_of(c.salt), c.iterations, out).has_value());
    EXPECT_EQ(hex_lower(out), c.hex);
    // A shorter output is the prefix of the longer one.
    std::vector<std::uint8_t> part(out.size() - 7);
    ASSERT_TRUE(pbkdf2_hmac_sha256(bytes_of(c.password), bytes_of(c.salt), c.iterations, part).has_value());
    EXPECT_TRUE(std::equal(part.begin(), part.end(), out.begin()));
  }
  std::array<std::uint8_t, 4> untouched{1, 2, 3, 4};
  EXPECT_EQ(pbkdf2_hmac_sha256(bytes_of("p"), bytes_of("s"), 0, untouched).error(), CryptoError::BadInput);
  EXPECT_EQ(untouched, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}

TEST(HkdfSha256, Rfc5869VectorsAndTheLengthLimit) {
  const std::vector<std::uint8_t> ikm(22, 0x0b);
  const auto salt = test_hex::from_hex("000102030405060708090a0b0c");
  const auto info = test_hex::from_hex("f0f1f2f3f4f5f6f7f8f9");
  std::vector<std::uint8_t> okm(42);
  ASSERT_TRUE(hkdf_sha256(salt, ikm, info, okm));
  EXPECT_EQ(okm, test_hex::from_hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
  // An empty salt is HashLen zero bytes (test case 3).
  ASSERT_TRUE(hkdf_sha256({}, ikm, {}, okm));
  EXPECT_EQ(okm, test_hex::from_hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"));

  std::vector<std::uint8_t> longest(kHkdfMaxOutput);
  EXPECT_TRUE(hkdf_sha256(salt, ikm, info, longest));
  for (const ByteView s : {ByteView(salt), ByteView()}) {
    std::vector<std::uint8_t> too_long(kHkdfMaxOutput + 1, 0xAA);
    const auto refused = hkdf_sha256(s, ikm, info, too_long);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "HKDF-SHA256 output length is invalid");
    EXPECT_EQ(refused.error().debug_string(), "HkdfLengthError");
    EXPECT_EQ(too_long, std::vector<std::uint8_t>(kHkdfMaxOutput + 1, 0xAA));
  }
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"},
                        {"\xff\xfe\xfd", "//79"}};
  for (const auto& c : cases) EXPECT_EQ(base64_encode(bytes_of(c.in)), c.out) << c.in;
}

TEST(SipHash, TextFormAppendsTerminator) {
  const SipKey key{1, 2};
  const std::uint8_t with_end[] = {'a', 'b', 0xFF};
  EXPECT_EQ(siphash13_text(key, "ab"), siphash13(key, with_end));
  EXPECT_NE(siphash13_text(key, "ab"), siphash13_text(key, "abc"));
  EXPECT_NE(siphash13_text(key, "ab"), siphash13_text(SipKey{1, 3}, "ab"));
}

TEST(ChaChaRng, Rfc8439KeystreamAndPosition) {
  // RFC 8439 section 2.3.2 uses a nonce; with the all-zero key and nonce the first block is the RFC 7539
  // A.1 test vector #1.
  const std::array<std::uint8_t, 32> zero{};
  ChaChaRng rng(zero);
  std::array<std::uint8_t, 16> out;
  rng.fill(out);
  EXPECT_EQ(hex_lower(out), "76b8e0ada0f13d90405d6ae55386bd28");
  EXPECT_EQ(rng.words_drawn(), 4u);
  for (int i = 0; i < 13; ++i) (void)rng.next_u32();
  EXPECT_EQ(rng.words_drawn(), 17u);  // crossed into the second block
}

TEST(ChaChaRng, SeededStreamsAreRepeatableAndOsStreamsDiffer) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 9;
  ChaChaRng a(seed), b(seed);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(a.next_u32(), b.next_u32());
  ChaChaRng c, d;
  std::array<std::uint8_t, 32> x, y;
  c.fill(x);
  d.fill(y);
  EXPECT_NE(x, y);
}

TEST(ReportBuffer, StaysInlineUpTo128Bytes) {
  std::vector<std::uint8_t> data(129);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  ReportBuffer buf;
  buf.append(std::span(data).first(100));
  buf.append(std::span(data).subspan(100, 28));
  EXPECT_TRUE(buf.is_inline());
  EXPECT_EQ(buf.size(), 128u);
  buf.append(std::span(data).subspan(128, 1));
  EXPECT_FALSE(buf.is_inline());
  EXPECT_GE(buf.heap_capacity(), 129u + 128u);
  EXPECT_TRUE(std::equal(buf.bytes().begin(), buf.bytes().end(), data.begin(), data.end()));
  buf.append(std::span(data).first(3));
  EXPECT_FALSE(buf.is_inline());
  EXPECT_EQ(buf.size(), 132u);
}

TEST(ReportBuffer, EmptyAppendsKeepItEmptyAndInline) {
  ReportBuffer buf;
  buf.append({});
  EXPECT_TRUE(buf.is_inline());
  EXPECT_EQ(buf.size(), 0u);
}

}  // namespace
}  // namespace zadazi::crypto
