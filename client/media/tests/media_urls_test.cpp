// Download requests from an item and the media hosts, and upload URLs: the origin rules, the static-URL
// trust, the host checks and the encoding of what goes into a URL.
#include "orvalis/media/media_urls.h"

#include <gtest/gtest.h>

namespace orvalis::media {
namespace {

using zadazi::media::MediaType;
const std::vector<std::uint8_t> kHash(32, 0xAB);
const std::string kToken = media_token(kHash);

Downloadable encrypted(std::optional<std::string> direct_path, std::optional<std::string> static_url = {}) {
  Downloadable d;
  d.direct_path = std::move(direct_path);
  d.static_url = std::move(static_url);
  d.media_key = std::vector<std::uint8_t>(32, 1);
  d.file_enc_sha256 = kHash;
  d.file_sha256 = kHash;
  return d;
}

TEST(MediaUrls, TokenIsUrlSafeBase64WithoutPadding) {
  EXPECT_EQ(kToken.size(), 43u);
  EXPECT_EQ(kToken.find_first_of("+/="), std::string::npos);
}

TEST(MediaUrls, DirectPathsPerHost) {
  struct Case {
    std::string direct_path;
    std::vector<std::string> hosts;
    std::vector<std::string> urls;
    std::optional<MediaRequestError> error;
  };
  const Case cases[] = {
      {"/v/t62/abc?ccb=11-4&oh=xy",
       {"mmg.whatsapp.net"},
       {"https://mmg.whatsapp.net/v/t62/abc?ccb=11-4&oh=xy&token=" + kToken},
       {}},
      {"/v/t62/abc",
       {"mmg.whatsapp.net", "h2.example:8443"},
       {"https://mmg.whatsapp.net/v/t62/abc?token=" + kToken, "https://h2.example:8443/v/t62/abc?token=" + kToken},
       {}},
      {"/v/../x", {"[::1]:9000"}, {"https://[::1]:9000/x?token=" + kToken}, {}},
      {"https://evil.example/v/x", {"mmg.whatsapp.net"}, {}, MediaRequestError::OriginChanged},
      {"//evil.example/v/x", {"mmg.whatsapp.net"}, {}, MediaRequestError::OriginChanged},
      {"https://MMG.whatsapp.net/v/x", {"mmg.whatsapp.net"}, {"https://mmg.whatsapp.net/v/x?token=" + kToken}, {}},
      {"/v/x", {"bad host", "mmg.whatsapp.net"}, {"https://mmg.whatsapp.net/v/x?token=" + kToken}, {}},
      {"/v/x", {"bad host", "h:99999"}, {}, MediaRequestError::InvalidRoutePort},
      {"/v/x", {"user@h"}, {}, MediaRequestError::InvalidRouteHost},
      {"/v/x y", {"h"}, {}, MediaRequestError::InvalidDirectPath},
      {"/v/x", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.direct_path);
    auto r = build_download_requests(encrypted(c.direct_path), c.hosts);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << message(r.error());
    std::vector<std::string> urls;
    for (const auto& q : *r) urls.push_back(q.url);
    EXPECT_EQ(urls, c.urls);
  }
}

TEST(MediaUrls, StaticUrlsAreTrustedUnderTheMediaDomainOrOnAMediaHost) {
  struct Case {
    std::string url;
    bool trusted;
  };
  const Case cases[] = {
      {"HTTPS://MMG.WhatsApp.NET/x", true},       {"https://a.b.whatsapp.net/x?y=1", true},
      {"http://mmg.whatsapp.net/x", false},       {"https://u@mmg.whatsapp.net/x", false},
      {"https://mmg.whatsapp.net:8443/x", false}, {"https://mmg.whatsapp.net.evil.example/x", false},
      {"https://whatsapp.net.evil/x", false},     {"https://127.0.0.1:9443/x", true},  // a current media host
      {"https://127.0.0.1:9444/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = build_download_requests(encrypted(std::nullopt, c.url), {"127.0.0.1:9443"});
    ASSERT_EQ(r.has_value(), c.trusted);
    if (r) {
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].url, c.url);
    } else {
      EXPECT_EQ(r.error(), MediaRequestError::UntrustedStaticUrl);
    }
  }
}

TEST(MediaUrls, ItemValidationInOrder) {
  auto no_key = encrypted("/v/x");
  no_key.media_key.reset();
  auto no_enc_hash = encrypted("/v/x");
  no_enc_hash.file_enc_sha256.reset();
  auto product = encrypted("/v/x");
  product.media_type = MediaType::ProductCatalogImage;
  auto artwork = encrypted("/v/x");
  artwork.is_encrypted = false;
  artwork.media_type = MediaType::MusicArtwork;
  auto short_hash = encrypted("/v/x");
  short_hash.file_sha256 = std::vector<std::uint8_t>(31, 0);
  auto no_path = encrypted(std::nullopt);
  struct Case {
    const Downloadable* item;
    MediaRequestError error;
  };
  for (const auto& c :
       {Case{&no_key, MediaRequestError::MissingMediaKey}, Case{&no_enc_hash, MediaRequestError::MissingEncryptedHash},
        Case{&product, MediaRequestError::RequiresPlaintext}, Case{&artwork, MediaRequestError::RequiresEncryption},
        Case{&short_hash, MediaRequestError::InvalidPlaintextHashLength},
        Case{&no_path, MediaRequestError::MissingDirectPath}}) {
    auto r = build_download_requests(*c.item, {"mmg.whatsapp.net"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error) << message(c.error);
  }
  // With a static URL the encrypted hash is not needed.
  no_enc_hash.static_url = "https://mmg.whatsapp.net/x";
  EXPECT_TRUE(build_download_requests(no_enc_hash, {}).has_value());
}

TEST(MediaUrls, UploadUrlsCheckTheHostAndEncodeTheirValues) {
  auto url = build_upload_url("mmg.whatsapp.net", "/mms/image", kToken, "a/b+c=&d", 0, false);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(*url, "https://mmg.whatsapp.net/mms/image/" + kToken + "?auth=a%2Fb%2Bc%3D%26d&token=" + kToken);
  EXPECT_EQ(*build_upload_url("h:8443", "/mms/video", "t", "x", 1000, false),
            "https://h:8443/mms/video/t?auth=x&token=t&file_offset=1000");
  EXPECT_EQ(*build_upload_url("h", "/mms/video", "t", "x", 0, true), "https://h/mms/video/t?auth=x&token=t&resume=1");
  for (const std::string host : {"evil.example/steal?", "u@h", "h:", "", "h#x", "h:70000"})
    EXPECT_FALSE(build_upload_url(host, "/mms/image", "t", "x", 0, false).has_value()) << host;
}

}  // namespace
}  // namespace orvalis::media
