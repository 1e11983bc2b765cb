// Media keys against OpenSSL's own HKDF, the per-kind tables, and the labels kinds share.
#include "zadazi/media/media_keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <vector>

#include "zadazi/crypto/hkdf.h"

namespace zadazi::media {
namespace {

std::vector<std::uint8_t> openssl_hkdf(crypto::ByteView key, std::string_view info, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(ctx, key.data(), static_cast<int>(key.size())), 1);
  EXPECT_EQ(EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())),
            1);
  std::size_t len = n;
  EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &len), 1);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

std::vector<std::uint8_t> joined(const MediaKeys& k) {
  std::vector<std::uint8_t> out;
  for (auto v : {k.iv.view(), k.cipher_key.view(), k.mac_key.view(), k.ref_key.view()})
    out.insert(out.end(), v.begin(), v.end());
  return out;
}

constexpr MediaKey kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

TEST(MediaKeys, DeriveIsHkdfUnderTheKindsLabelSplitInOrder) {
  for (int v = 0; v < 16; ++v) {
    const auto type = static_cast<MediaType>(v);
    SCOPED_TRACE(std::string(iq::debug_name(type)));
    auto keys = MediaKeys::derive(kKey, type);
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(joined(*keys), openssl_hkdf(kKey, info_label(type), 112));
  }
}

TEST(MediaKeys, KindsThatShareALabelShareKeys) {
  const auto keys = [](MediaType t) { return joined(*MediaKeys::derive(kKey, t)); };
  EXPECT_EQ(keys(MediaType::Image), keys(MediaType::Sticker));
  EXPECT_EQ(keys(MediaType::Image), keys(MediaType::ProductCatalogImage));
  EXPECT_NE(keys(MediaType::Image), keys(MediaType::Video));
  EXPECT_EQ(keys(MediaType::Ptt), keys(MediaType::Audio));
  EXPECT_EQ(keys(MediaType::Gif), keys(MediaType::Video));
  EXPECT_EQ(keys(MediaType::MusicArtwork), keys(MediaType::NewsletterMusicArtwork));
  EXPECT_EQ(info_label(MediaType::GroupHistory), "Group History");
  EXPECT_NE(keys(MediaType::GroupHistory), openssl_hkdf(kKey, "WhatsApp Group History Keys", 112));
}

TEST(MediaKeys, Tables) {
  struct Row {
    MediaType type;
    std::string_view path;
    bool sidecar;
    DownloadRule rule;
  };
  const Row rows[] = {
      {MediaType::Image, "/mms/image", false, DownloadRule::Either},
      {MediaType::Video, "/mms/video", true, DownloadRule::Either},
      {MediaType::Audio, "/mms/audio", true, DownloadRule::Either},
      {MediaType::Document, "/mms/document", false, DownloadRule::Either},
      {MediaType::History, "/mms/md-msg-hist", false, DownloadRule::Either},
      {MediaType::AppState, "/mms/md-app-state", false, DownloadRule::Either},
      {MediaType::Sticker, "/mms/image", false, DownloadRule::Either},
      {MediaType::StickerPack, "/mms/sticker-pack", false, DownloadRule::Either},
      {MediaType::StickerPackThumbnail, "/mms/thumbnail-sticker-pack", false, DownloadRule::Either},
      {MediaType::LinkThumbnail, "/mms/thumbnail-link", false, DownloadRule::Either},
      {MediaType::ProductCatalogImage, "/product/image", false, DownloadRule::PlaintextOnly},
      {MediaType::GroupHistory, "/mms/group-history", false, DownloadRule::Either},
      {MediaType::MusicArtwork, "/mms/music-artwork", false, DownloadRule::EncryptedOnly},
      {MediaType::NewsletterMusicArtwork, "/mms/newsletter-music-artwork", false, DownloadRule::PlaintextOnly},
      {MediaType::Ptt, "/mms/audio", true, DownloadRule::Either},
      {MediaType::Gif, "/mms/video", true, DownloadRule::Either},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(iq::debug_name(r.type)));
    EXPECT_EQ(upload_path(r.type), r.path);
    EXPECT_EQ(sidecar_by_default(r.type), r.sidecar);
    EXPECT_EQ(download_rule(r.type), r.rule);
  }
}

TEST(MediaKeys, FreshKeysDiffer) { EXPECT_NE(generate_media_key(), generate_media_key()); }

// The one HKDF of the core: no salt is 32 zero bytes; 0 to 8160 bytes of output.
TEST(Hkdf, SaltAndLengthRules) {
  const std::array<std::uint8_t, 32> zeros{};
  std::array<std::uint8_t, 42> a{};
  std::array<std::uint8_t, 42> b{};
  ASSERT_TRUE(crypto::hkdf_sha256({}, kKey, {}, a).has_value());
  ASSERT_TRUE(crypto::hkdf_sha256(zeros, kKey, {}, b).has_value());
  EXPECT_EQ(a, b);
  std::vector<std::uint8_t> big(8160);
  EXPECT_TRUE(crypto::hkdf_sha256({}, kKey, {}, big).has_value());
  big.resize(8161);
  EXPECT_FALSE(crypto::hkdf_sha256({}, kKey, {}, big).has_value());
  std::vector<std::uint8_t> none;
  EXPECT_TRUE(crypto::hkdf_sha256({}, kKey, {}, none).has_value());
}

}  // namespace
}  // namespace zadazi::media
