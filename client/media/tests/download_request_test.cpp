#include "orvalis/media/download_request.h"

#include <gtest/gtest.h>

namespace orvalis::media {
namespace {

using zadazi::iq::MediaType;

MediaHash filled(std::uint8_t b) {
  MediaHash h;
  h.fill(b);
  return h;
}

TEST(DownloadRequestTest, HostOfTheUrl) {
  struct Case {
    std::string_view url;
    std::optional<std::string_view> host;
  };
  const Case cases[] = {
      {"https://mmg.example.net/v/t62/abc?ccb=11&oh=secret", "mmg.example.net"},
      {"https://MMG.Example.NET:443/x", "mmg.example.net"},
      {"https://user:pw@media.example.net/p", "media.example.net"},
      {"https://media.example.net?q=1", "media.example.net"},
      {"https://media.example.net#frag", "media.example.net"},
      {"https://[2001:db8::1]:8443/p", "2001:db8::1"},
      {"https://10.0.0.1/p", "10.0.0.1"},
      {"", std::nullopt},
      {"not a url", std::nullopt},
      {"/v/t62/abc?oh=secret", std::nullopt},
      {"mailto:someone@example.net", std::nullopt},
      {"https:/media.example.net/p", std::nullopt},
      {"https:///p", std::nullopt},
      {"https://:443/p", std::nullopt},
      {"https://media.example.net:44x3/p", std::nullopt},
      {"https://media.example.net:65536/p", std::nullopt},
      {"https://bad host/p", std::nullopt},
      {"https://[2001:db8::1/p", std::nullopt},
      {"https://[]/p", std::nullopt},
      {"1https://media.example.net/p", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto host = url_host(c.url);
    ASSERT_EQ(host.has_value(), c.host.has_value());
    if (host) {
      EXPECT_EQ(*host, *c.host);
    }
  }
}

TEST(DownloadRequestTest, DebugTextShowsTheHostAndNeverTheUrlOrTheKey) {
  EncryptedMedia encrypted;
  encrypted.media_key = filled(0xAB);
  encrypted.file_sha256 = filled(0x01);
  encrypted.file_enc_sha256 = filled(0x02);
  encrypted.media_type = MediaType::Ptt;
  const std::string plain_hash(64, '0');
  const std::string enc_hash = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "02";
    return s;
  }();
  std::string ones;
  for (int i = 0; i < 32; ++i) ones += "01";

  struct Case {
    DownloadRequest request;
    std::string text;
  };
  const Case cases[] = {
      {{"https://mmg.example.net/v/t62/path-part?oh=query-part", encrypted},
       "DownloadRequest { host: Some(\"mmg.example.net\"), decryption: Encrypted { media_key: <redacted>, "
       "file_sha256: \"" +
           ones + "\", file_enc_sha256: \"" + enc_hash + "\", media_type: Ptt } }"},
      {{"::not a url/path-part", PlaintextMedia{}},
       "DownloadRequest { host: None, decryption: Plaintext { file_sha256: \"" + plain_hash + "\" } }"},
  };
  for (const auto& c : cases) {
    const std::string text = c.request.debug_string();
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(text.find("path-part"), std::string::npos);
    EXPECT_EQ(text.find("query-part"), std::string::npos);
    EXPECT_EQ(text.find("abab"), std::string::npos);
    EXPECT_EQ(text.find("ABAB"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvalis::media
