// Decryption and verification of downloaded media, whole and streaming, over files made by the encryptor:
// the order of the checks, the edges of the held-back tail, and that both forms agree on every payload.
#include "orvalis/media/media_decrypt.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "zadazi/crypto/cipher.h"
#include "zadazi/crypto/digest.h"
#include "zadazi/media/media_encryptor.h"

namespace orvalis::media {
namespace {

using zadazi::media::MediaType;
constexpr zadazi::media::MediaKey kKey = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                                          2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

zadazi::media::EncryptedMedia encrypt(const std::vector<std::uint8_t>& plain, MediaType type = MediaType::Document) {
  return *zadazi::media::encrypt_media_for_upload(plain, type, kKey, zadazi::media::SidecarChoice::No);
}

// Hands out the body in pieces of a chosen size.
class PieceReader final : public http::ByteReader {
 public:
  PieceReader(std::vector<std::uint8_t> bytes, std::size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
  std::expected<std::size_t, http::HttpError> read(std::span<std::uint8_t> out) override {
    const auto n = std::min({out.size(), piece_, bytes_.size() - at_});
    std::memcpy(out.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

class VectorSink final : public MediaSink {
 public:
  std::expected<void, zadazi::base::IoError> write(ByteView bytes) override {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::vector<std::uint8_t> out;
};

std::string streamed_failure(std::vector<std::uint8_t> payload, std::optional<ByteView> enc = {},
                             std::optional<ByteView> plain = {}, std::size_t piece = 8192) {
  PieceReader reader(std::move(payload), piece);
  VectorSink sink;
  auto r = decrypt_media_stream(reader, sink, kKey, MediaType::Document, enc, plain);
  return r ? std::string() : r.error().message();
}

std::string buffered_failure(std::vector<std::uint8_t> payload, std::optional<ByteView> enc = {},
                             std::optional<ByteView> plain = {}) {
  auto r = decrypt_and_verify_media(payload, kKey, MediaType::Document, enc, plain);
  return r ? std::string() : r.error().message();
}

TEST(MediaDecrypt, RoundTripsInBothFormsForSizesAroundTheEdges) {
  for (const std::size_t n : {0, 1, 15, 16, 17, 63, 64, 65, 8191, 8192, 100000}) {
    const auto plain = random_bytes(n, static_cast<unsigned>(n));
    const auto media = encrypt(plain);
    for (const std::size_t piece : {1, 13, 8192}) {
      SCOPED_TRACE("size " + std::to_string(n) + " piece " + std::to_string(piece));
      PieceReader reader(media.data, piece);
      VectorSink sink;
      auto r = decrypt_media_stream(reader, sink, kKey, MediaType::Document, ByteView(media.file_enc_sha256),
                                    ByteView(media.file_sha256));
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(sink.out, plain);
    }
    auto buffer = media.data;
    ASSERT_TRUE(decrypt_and_verify_media(buffer, kKey, MediaType::Document, ByteView(media.file_enc_sha256),
                                         ByteView(media.file_sha256))
                    .has_value());
    EXPECT_EQ(buffer, plain);
  }
}

TEST(MediaDecrypt, FailuresInTheirOrder) {
  const auto plain = random_bytes(1000, 7);
  const auto media = encrypt(plain);
  auto flipped = media.data;
  flipped[5] ^= 1;
  auto bad_mac = media.data;
  bad_mac.back() ^= 1;
  auto wrong_hash = media.file_enc_sha256;
  wrong_hash[0] ^= 1;
  const std::vector<std::uint8_t> short_hash(31, 0);
  struct Case {
    std::string name;
    std::vector<std::uint8_t> payload;
    std::optional<ByteView> enc;
    std::optional<ByteView> plain;
    std::string buffered;
    std::string streamed;
  };
  const Case cases[] = {
      {"ten bytes",
       std::vector<std::uint8_t>(10, 1),
       {},
       {},
       "downloaded file is too short to contain MAC",
       "Invalid final media size"},
      {"eleven bytes", std::vector<std::uint8_t>(11, 1), {}, {}, "invalid MAC signature", "Invalid final media size"},
      {"flipped ciphertext", flipped, ByteView(wrong_hash), {}, "invalid MAC signature", "invalid MAC signature"},
      {"flipped MAC", bad_mac, {}, {}, "invalid MAC signature", "invalid MAC signature"},
      {"truncated",
       std::vector<std::uint8_t>(media.data.begin(), media.data.begin() + 500),
       {},
       {},
       "invalid MAC signature",
       "Invalid final media size"},
      {"wrong encrypted hash",
       media.data,
       ByteView(wrong_hash),
       {},
       "SHA-256 mismatch for encrypted media bytes",
       "SHA-256 mismatch for encrypted media bytes"},
      {"short encrypted hash",
       media.data,
       ByteView(short_hash),
       {},
       "SHA-256 mismatch for encrypted media bytes",
       "SHA-256 mismatch for encrypted media bytes"},
      {"wrong plaintext hash",
       media.data,
       {},
       ByteView(wrong_hash),
       "SHA-256 mismatch for decrypted media bytes",
       "SHA-256 mismatch for decrypted media bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buffered_failure(c.payload, c.enc, c.plain), c.buffered);
    EXPECT_EQ(streamed_failure(c.payload, c.enc, c.plain), c.streamed);
  }
}

TEST(MediaDecrypt, AGoodMacOverBadPaddingIsAPaddingFailure) {
  // A MAC made over ciphertext whose plaintext ends in an impossible pad.
  auto keys = *zadazi::media::MediaKeys::derive(kKey, MediaType::Document);
  std::vector<std::uint8_t> block(16, 0);
  std::vector<std::uint8_t> cipher;
  ASSERT_TRUE(zadazi::crypto::aes256_cbc_encrypt(block, keys.cipher_key.view(), keys.iv.view(), cipher).has_value());
  cipher.resize(16);  // drop the padding block: the last plaintext byte is 0
  const auto mac = zadazi::crypto::hmac_sha256_concat(keys.mac_key.view(), keys.iv.view(), cipher);
  cipher.insert(cipher.end(), mac.begin(), mac.begin() + 10);
  EXPECT_EQ(buffered_failure(cipher), "AES-CBC decryption failed");
  EXPECT_EQ(streamed_failure(cipher), "Invalid PKCS7 padding");
}

TEST(MediaDecrypt, PlaintextChecks) {
  const auto data = random_bytes(20000, 9);
  const auto digest = zadazi::crypto::sha256(data);
  EXPECT_TRUE(verify_plaintext_sha256(data, digest).has_value());
  auto wrong = digest;
  wrong[31] ^= 0xff;
  auto failed = verify_plaintext_sha256(data, wrong);
  ASSERT_FALSE(failed.has_value());
  std::string expected_hex, got_hex;
  for (auto b : wrong) expected_hex += fmt::format("{:02x}", b);
  for (auto b : digest) got_hex += fmt::format("{:02x}", b);
  EXPECT_EQ(failed.error().message(),
            "SHA-256 mismatch for plaintext media: expected " + expected_hex + ", got " + got_hex);

  PieceReader reader(data, 1000);
  VectorSink sink;
  EXPECT_TRUE(verify_plaintext_stream(reader, sink, digest).has_value());
  EXPECT_EQ(sink.out, data);
  PieceReader again(data, 1000);
  VectorSink discard;
  EXPECT_EQ(verify_plaintext_stream(again, discard, wrong).error().message(), "SHA-256 mismatch for plaintext media");
}

}  // namespace
}  // namespace orvalis::media
