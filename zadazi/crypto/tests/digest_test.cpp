#include "zadazi/crypto/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zadazi/crypto/encoding.h"
#include "zadazi/crypto/random.h"
#include "zadazi/crypto/report_buffer.h"
#include "zadazi/crypto/siphash.h"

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
