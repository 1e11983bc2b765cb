// The one-pass encryptor against the plain primitives over the same bytes (whole-buffer AES-256-CBC,
// HMAC-SHA256, SHA-256 and the sidecar's chunk definition), for sizes around block and chunk edges and for
// any split of the input.
#include "zadazi/media/media_encryptor.h"

#include <gtest/gtest.h>

#include <random>

#include "zadazi/crypto/cipher.h"

namespace zadazi::media {
namespace {

constexpr MediaKey kEncKey = {9, 8, 7, 6,  5,  4,  3,  2,  1,  0,  1,  2,  3,  4,  5,  6,
                              7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// The encrypted file and sidecar built from the definitions, with the whole-buffer primitives.
struct Expected {
  std::vector<std::uint8_t> file;
  std::vector<std::uint8_t> sidecar;
};
Expected reference(const std::vector<std::uint8_t>& plain, MediaType type) {
  auto keys = *MediaKeys::derive(kEncKey, type);
  Expected e;
  EXPECT_TRUE(crypto::aes256_cbc_encrypt(plain, keys.cipher_key.view(), keys.iv.view(), e.file).has_value());
  const auto mac = crypto::hmac_sha256_concat(keys.mac_key.view(), keys.iv.view(), e.file);
  e.file.insert(e.file.end(), mac.begin(), mac.begin() + 10);
  const std::size_t t = e.file.size();
  for (std::size_t k = 0; k * 65536 + 16 < t; ++k) {
    const std::size_t from = k * 65536;
    const std::size_t to = std::min(from + 65552, t);
    const auto entry = crypto::hmac_sha256(keys.mac_key.view(), crypto::ByteView(e.file).subspan(from, to - from));
    e.sidecar.insert(e.sidecar.end(), entry.begin(), entry.begin() + 10);
  }
  return e;
}

TEST(MediaEncryptor, MatchesTheDefinitionsForEverySizeAndSplit) {
  const std::size_t sizes[] = {0, 1, 15, 16, 17, 65535, 65536, 65537, 131071, 131072, 200001};
  const std::size_t pieces[] = {1, 7, 16, 129, 1 << 20};
  for (const auto n : sizes) {
    const auto plain = random_bytes(n, static_cast<unsigned>(n));
    const auto want = reference(plain, MediaType::Video);
    for (const auto piece : pieces) {
      if (piece == 1 && n > 70000) continue;
      SCOPED_TRACE("size " + std::to_string(n) + " piece " + std::to_string(piece));
      auto enc = MediaEncryptor::with_key(kEncKey, MediaType::Video, true);
      ASSERT_TRUE(enc.has_value());
      std::vector<std::uint8_t> out;
      for (std::size_t at = 0; at < n; at += piece)
        enc->update(crypto::ByteView(plain).subspan(at, std::min(piece, n - at)), out);
      auto result = std::move(*enc).finish(out);
      ASSERT_EQ(out.size(), encrypted_media_size(n));
      EXPECT_EQ(out, want.file);
      ASSERT_TRUE(result.sidecar.has_value());
      EXPECT_EQ(*result.sidecar, want.sidecar);
      EXPECT_EQ(result.file_length, n);
      EXPECT_EQ(result.file_sha256, crypto::sha256(plain));
      EXPECT_EQ(result.file_enc_sha256, crypto::sha256(want.file));
      EXPECT_EQ(result.media_key, kEncKey);
    }
  }
}

TEST(MediaEncryptor, SidecarEntriesByLength) {
  struct Case {
    std::size_t plaintext;
    std::size_t entries;
  };
  for (const auto c : {Case{0, 1}, Case{65535, 1}, Case{65536, 2}, Case{131071, 2}, Case{131072, 3}}) {
    auto media =
        encrypt_media_for_upload(random_bytes(c.plaintext, 1), MediaType::Audio, kEncKey, SidecarChoice::ByType);
    ASSERT_TRUE(media.has_value());
    ASSERT_TRUE(media->sidecar.has_value());
    EXPECT_EQ(media->sidecar->size(), c.entries * 10) << c.plaintext;
  }
}

TEST(EncryptMediaForUpload, SizesKeysAndTheSidecarChoice) {
  auto empty = encrypt_media_for_upload({}, MediaType::Image, kEncKey, SidecarChoice::ByType);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->data.size(), 26u);
  EXPECT_FALSE(empty->sidecar.has_value());
  EXPECT_EQ(empty->file_sha256, crypto::sha256({}));
  auto sixteen = encrypt_media_for_upload(random_bytes(16, 2), MediaType::Image, std::nullopt, SidecarChoice::Yes);
  ASSERT_TRUE(sixteen.has_value());
  EXPECT_EQ(sixteen->data.size(), 42u);
  EXPECT_TRUE(sixteen->sidecar.has_value());
  auto audio = encrypt_media_for_upload(random_bytes(100, 3), MediaType::Ptt, std::nullopt, SidecarChoice::ByType);
  EXPECT_TRUE(audio->sidecar.has_value());
  auto off = encrypt_media_for_upload(random_bytes(100, 3), MediaType::Ptt, kEncKey, SidecarChoice::No);
  EXPECT_FALSE(off->sidecar.has_value());
  // A fresh key each time, and the one given is the one used.
  EXPECT_NE(sixteen->media_key, audio->media_key);
  EXPECT_EQ(off->media_key, kEncKey);
}

}  // namespace
}  // namespace zadazi::media
