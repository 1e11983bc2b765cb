// Link previews: the address and URL checks as tables, the page reading, the bounded body reader, and real
// fetches from the test HTTPS host on loopback, which the test's address check admits (127.0.0.1 only;
// every other loopback, private or reserved address stays refused).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "orvalis/http/blocking_http_client.h"
#include "platform/gui/image/decode.h"
#include "velmora_test/servers/https_host.h"
#include "worker/internal/link_preview.h"

namespace velmora::backend::worker::link_preview::testing {
namespace {

namespace servers = velmora_test::servers;

TEST(LinkPreviewChecks, OnlyPublicAddressesAreAdmitted) {
  struct Row {
    const char* address;
    bool non_public;
  };
  const Row rows[] = {
      {"127.0.0.1", true},        {"10.1.2.3", true},          {"172.16.0.1", true},         {"172.32.0.1", false},
      {"192.168.1.1", true},      {"100.64.0.1", true},        {"169.254.1.1", true},        {"192.0.0.8", true},
      {"192.0.2.1", true},        {"198.51.100.1", true},      {"203.0.113.5", true},        {"198.18.0.1", true},
      {"224.0.0.1", true},        {"255.255.255.255", true},   {"0.0.0.0", true},            {"8.8.8.8", false},
      {"::1", true},              {"::", true},                {"::ffff:127.0.0.1", true},   {"::ffff:8.8.8.8", false},
      {"::10.0.0.1", true},       {"64:ff9b::a00:1", true},    {"64:ff9b::808:808", false},  {"64:ff9b:1::1", true},
      {"2002:c0a8:101::", true},  {"2002:808:808::", false},   {"2001:0:4136::1", true},     {"2001:db8::1", true},
      {"fc00::1", true},          {"fd12:3456::1", true},      {"fe80::1", true},            {"ff02::1", true},
      {"2606:4700::1111", false},
  };
  for (const auto& r : rows) {
    auto ip = parse_ip(r.address);
    ASSERT_TRUE(ip) << r.address;
    EXPECT_EQ(is_non_public_address(*ip), r.non_public) << r.address;
  }
  EXPECT_FALSE(parse_ip("localhost"));
}

TEST(LinkPreviewChecks, OnlyWebURLsOfPublicHostsAreFetchable) {
  struct Row {
    const char* url;
    bool fetchable;
  };
  const Row rows[] = {
      {"https://example.com/", true},    {"http://example.com:8080/a", true}, {"ftp://example.com/", false},
      {"https://localhost/", false},      {"https://LOCALHOST./", false},       {"https://a.localhost/", false},
      {"https://printer.local/", false},  {"http://127.0.0.1/", false},         {"http://[::1]:80/", false},
      {"http://8.8.8.8/", true},          {"https://[2606:4700::1111]/", true}, {"https:///", false},
      {"https://user@10.0.0.1/", false},
  };
  for (const auto& r : rows) EXPECT_EQ(is_fetchable_url(r.url, is_non_public_address), r.fetchable) << r.url;
}

TEST(LinkPreviewChecks, ThePagesHeadGivesTitleDescriptionAndImage) {
  struct Row {
    const char* what;
    std::string html;
    std::optional<std::string> title, description, image;
  };
  const std::string long_title(400, 'x');
  const Row rows[] = {
      {"og before twitter before title",
       "<head><title>Plain</title><meta name=twitter:title content='Bird'><meta property=\"og:title\" "
       "content=\"Open &amp; Graph\"><meta name=\"description\" content=\"  many\n  spaces \"></head>",
       "Open & Graph", "many spaces", std::nullopt},
      {"the title element alone", "<html><head><title> A &#x263A; page </title></head>", "A \u263A page",
       std::nullopt, std::nullopt},
      {"nothing after the head counts",
       "<head></head><body><meta property=og:title content=late><title>late</title></body>", std::nullopt,
       std::nullopt, std::nullopt},
      {"a relative image resolves against the page",
       "<meta property=og:image content=\"/img/a.png\"><meta property=og:image content=\"b.png\">", std::nullopt,
       std::nullopt, "https://example.com/img/a.png"},
      {"an image that is no web URL is skipped for the next",
       "<meta property=og:image content=\"javascript:x\"><meta name=twitter:image content=\"pic.jpg\">",
       std::nullopt, std::nullopt, "https://example.com/dir/pic.jpg"},
      {"titles keep 300 characters", "<title>" + long_title + "</title>", std::string(300, 'x'), std::nullopt,
       std::nullopt},
      {"an empty title is none", "<title>   </title>", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    const auto facts = parse_page(r.html, "https://example.com/dir/page.html");
    EXPECT_EQ(facts.title, r.title) << r.what;
    EXPECT_EQ(facts.description, r.description) << r.what;
    EXPECT_EQ(facts.image, r.image) << r.what;
  }
}

class Pieces final : public orvalis::http::ByteReader {
 public:
  explicit Pieces(std::size_t total) : left_(total) {}
  std::expected<std::size_t, orvalis::http::HttpError> read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min({out.size(), left_, std::size_t{1000}});
    left_ -= n;
    read_ += n;
    return n;
  }
  std::size_t read_ = 0;

 private:
  std::size_t left_;
};

TEST(LinkPreviewChecks, TheBodyIsCutJustPastItsLimit) {
  for (const std::size_t total : {std::size_t{4096}, std::size_t{4097}, std::size_t{100000}}) {
    Pieces body(total);
    auto got = read_body_limited(body, 4096);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->truncated, total > 4096) << total;
    EXPECT_EQ(got->bytes.size(), std::min<std::size_t>(total, 4096));
    EXPECT_LE(body.read_, 5000u) << "the rest of a long body is never read";
  }
}

TEST(LinkPreviewChecks, ANameThatResolvesToThisMachineIsRefused) {
  auto resolved = resolve_public("localhost", is_non_public_address);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error(), "the address is not public");
}

class LinkPreviewFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = servers::start_https_host();
    if (!host_) GTEST_SKIP() << "python3 is missing";
    setup_.pem_roots = {servers::test_pki().ca.cert};
    // The test host stands in for a public server; nothing else on this machine does.
    setup_.non_public = [](const IpAddress& ip) {
      return !(!ip.v6 && ip.bytes[0] == 127 && ip.bytes[1] == 0 && ip.bytes[2] == 0 && ip.bytes[3] == 1) &&
             is_non_public_address(ip);
    };
    orvalis::http::BlockingHttpOptions options;
    options.pem_roots = setup_.pem_roots;
    auto made = orvalis::http::BlockingHttpClient::create(nullptr, std::move(options));
    ASSERT_TRUE(made);
    uploader_ = *made;
  }
  // Keeps a body on the host; its URL.
  std::string put(const std::string& name, const std::string& ctype, std::vector<std::uint8_t> body) {
    orvalis::http::HttpRequest r;
    r.method = "POST";
    r.url = host_->url("/put/" + name + "?ctype=" + ctype);
    r.body = std::make_shared<const std::vector<std::uint8_t>>(std::move(body));
    auto done = uploader_->execute_blocking(r);
    EXPECT_TRUE(done && done->status_code == 200);
    return host_->url("/got/" + name);
  }
  std::string put_page(const std::string& name, const std::string& html, const std::string& ctype = "text/html") {
    return put(name, ctype, std::vector<std::uint8_t>(html.begin(), html.end()));
  }
  static std::string escaped(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += hex;
      }
    }
    return out;
  }
  std::string redirect_to(const std::string& url) { return host_->url("/redirect?to=" + escaped(url)); }
  static std::vector<std::uint8_t> png(std::size_t side, std::size_t padded_to = 0) {
    auto image = platform::gui::ColorImage::filled({side, side}, platform::gui::Color32::from_rgb(200, 10, 10));
    auto bytes = platform::gui::image::encode_png(image);
    EXPECT_TRUE(bytes);
    if (padded_to > bytes->size()) bytes->resize(padded_to, 0);
    return *bytes;
  }

  std::unique_ptr<servers::HttpsHost> host_;
  std::shared_ptr<orvalis::http::BlockingHttpClient> uploader_;
  FetchSetup setup_;
};

TEST_F(LinkPreviewFetch, APageGivesItsPreviewAndItsImageAThumbnail) {
  const auto image = put("pic", "image/png", png(640));
  const auto page = put_page("page", "<head><meta property=og:title content='Hello'><meta name=description "
                                     "content='World'><meta property=og:image content='" + image + "'></head>");
  auto preview = fetch_preview(page, setup_);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->url, page);
  EXPECT_EQ(preview->title, std::optional<std::string>("Hello"));
  EXPECT_EQ(preview->description, std::optional<std::string>("World"));
  ASSERT_TRUE(preview->thumbnail);
  auto thumb = platform::gui::image::decode_image(*preview->thumbnail);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->width(), 300u);
  EXPECT_EQ(thumb->height(), 300u);
  EXPECT_EQ(platform::gui::image::detect_format(*preview->thumbnail), platform::gui::image::ImageFormat::Jpeg);
}

TEST_F(LinkPreviewFetch, OnlyHtmlIsRead) {
  struct Row {
    const char* ctype;
    bool preview;
  };
  for (const auto& r : {Row{"Text/HTML%3B%20charset%3Dutf-8", true}, Row{"application/xhtml%2Bxml", false},
                        Row{"none", false}, Row{"text/plain", false}}) {
    const auto url = put_page("c" + std::to_string(std::hash<std::string>{}(r.ctype)), "<title>T</title>", r.ctype);
    EXPECT_EQ(fetch_preview(url, setup_).has_value(), r.preview) << r.ctype;
  }
}

TEST_F(LinkPreviewFetch, ALongPageIsCutAndStillRead) {
  std::string html = "<head><title>Early</title></head><body>";
  html.append(600 * 1024, 'x');
  auto preview = fetch_preview(put_page("long", html), setup_);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->title, std::optional<std::string>("Early"));
}

TEST_F(LinkPreviewFetch, AnImageOverTheLimitGetsNoThumbnailButThePreviewStays) {
  for (const std::size_t size : {kImageLimit, kImageLimit + 1}) {
    const auto image = put("img" + std::to_string(size), "image/png", png(32, size));
    const auto page = put_page("p" + std::to_string(size),
                               "<title>Big</title><meta property=og:image content='" + image + "'>");
    auto preview = fetch_preview(page, setup_);
    ASSERT_TRUE(preview) << size;
    EXPECT_EQ(preview->title, std::optional<std::string>("Big"));
    EXPECT_EQ(preview->thumbnail.has_value(), size == kImageLimit) << size;
  }
}

TEST_F(LinkPreviewFetch, RedirectsAreCheckedAgainAndCounted) {
  const auto page = put_page("target", "<title>Arrived</title>");
  std::string chain = page;
  for (int i = 0; i < 5; ++i) chain = redirect_to(chain);
  EXPECT_TRUE(fetch_preview(chain, setup_)) << "five redirects are followed";
  EXPECT_FALSE(fetch_preview(redirect_to(chain), setup_)) << "a sixth is not";
  const std::string port = std::to_string(host_->port);
  for (const std::string& to : {"https://127.0.0.2:" + port + "/got/target", "https://localhost:" + port + "/got/target",
                               "https://[::1]:" + port + "/got/target"})
    EXPECT_FALSE(fetch_preview(redirect_to(to), setup_)) << to;
}

TEST_F(LinkPreviewFetch, APageWithOnlyAnImageIsAPreviewWithoutTexts) {
  const auto image = put("only", "image/png", png(20));
  auto preview = fetch_preview(put_page("only-page", "<meta property=og:image content='" + image + "'>"), setup_);
  ASSERT_TRUE(preview);
  EXPECT_FALSE(preview->title);
  EXPECT_FALSE(preview->description);
  EXPECT_TRUE(preview->thumbnail);
}

TEST_F(LinkPreviewFetch, AServerThatDoesNotAnswerGivesNoPreview) {
  const auto url = put_page("slow", "<title>never</title>");
  setup_.limit = std::chrono::seconds(1);
  EXPECT_FALSE(fetch_preview(url + "?stall=1", setup_));
}

TEST_F(LinkPreviewFetch, AConfiguredProxyCarriesTheConnectionsAndAnUnusableOneStopsThem) {
  const auto url = put_page("proxied", "<title>Through</title>");
  std::vector<std::string> hosts;
  setup_.proxy = [&](const std::string& host) -> std::expected<std::optional<ProxyConnect>, std::string> {
    hosts.push_back(host);
    return std::optional<ProxyConnect>([port = host_->port](const std::string&, std::uint16_t,
                                                            std::chrono::milliseconds) -> std::expected<int, std::string> {
      // The tunnel's far end: the test host.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return std::unexpected(std::string("the tunnel failed"));
      }
      return fd;
    });
  };
  auto preview = fetch_preview(url, setup_);
  ASSERT_TRUE(preview);
  EXPECT_EQ(hosts, std::vector<std::string>{"127.0.0.1"});
  setup_.proxy = [](const std::string&) -> std::expected<std::optional<ProxyConnect>, std::string> {
    return std::unexpected(std::string("the proxy setting is unusable"));
  };
  EXPECT_FALSE(fetch_preview(url, setup_)) << "never a direct connection instead";
}

TEST_F(LinkPreviewFetch, ThisMachineIsNeverFetchedWithTheRealCheck) {
  const auto url = put_page("mine", "<title>private</title>");
  setup_.non_public = is_non_public_address;
  EXPECT_FALSE(fetch_preview(url, setup_));
}

}  // namespace
}  // namespace velmora::backend::worker::link_preview::testing
