// The proxy text a user types: the schemes allowed, default ports, the normalised URL with its user
// information, the host as stored, and the message of every refusal.
#include "velmora/proxy/proxy_address.h"

#include <gtest/gtest.h>

namespace velmora::proxy {
namespace {

TEST(ProxyAddress, AcceptedTextsAndTheirNormalForm) {
  struct Case {
    std::string_view text;
    ProxyKind kind;
    std::string_view host;
    std::uint16_t port;
    std::string_view url;
  };
  const Case cases[] = {
      {"127.0.0.1:1080", ProxyKind::Http, "127.0.0.1", 1080, "http://127.0.0.1:1080"},
      {"  proxy.test  ", ProxyKind::Http, "proxy.test", 80, "http://proxy.test:80"},
      {"HTTP://Proxy.Test:3128/", ProxyKind::Http, "proxy.test", 3128, "http://proxy.test:3128"},
      {"socks://10.0.0.2", ProxyKind::Socks5, "10.0.0.2", 1080, "socks5://10.0.0.2:1080"},
      {"socks5://10.0.0.2:9050#note", ProxyKind::Socks5, "10.0.0.2", 9050, "socks5://10.0.0.2:9050"},
      {"socks5h://[::1]:1081", ProxyKind::Socks5h, "::1", 1081, "socks5h://[::1]:1081"},
      {"socks5://h:", ProxyKind::Socks5, "h", 1080, "socks5://h:1080"},
  };
  for (const Case& c : cases) {
    auto got = parse_proxy_address(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(got->kind, c.kind) << c.text;
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
    EXPECT_EQ(got->text, c.url) << c.text;
    EXPECT_FALSE(got->credentials.has_value()) << c.text;
  }
}

// The URL keeps the user information still encoded; the credentials are decoded, and only a user name
// brings them.
TEST(ProxyAddress, UserInformation) {
  struct Case {
    std::string_view text;
    std::string_view url;
    bool credentials;
    std::string_view user;
    std::string_view password;
  };
  const Case cases[] = {
      {"socks5://al%40ice:p%3Ass@10.0.0.2", "socks5://al%40ice:p%3Ass@10.0.0.2:1080", true, "al@ice", "p:ss"},
      {"socks5://alice@10.0.0.2", "socks5://alice@10.0.0.2:1080", true, "alice", ""},
      {"socks5://alice:@10.0.0.2", "socks5://alice@10.0.0.2:1080", true, "alice", ""},
      {"socks5://:secret@10.0.0.2", "socks5://10.0.0.2:1080", false, "", ""},
  };
  for (const Case& c : cases) {
    auto got = parse_proxy_address(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(got->text, c.url) << c.text;
    ASSERT_EQ(got->credentials.has_value(), c.credentials) << c.text;
    if (!c.credentials) continue;
    EXPECT_EQ(got->credentials->user, c.user) << c.text;
    EXPECT_EQ(got->credentials->password, c.password) << c.text;
  }
  auto shown = parse_proxy_address("socks5://alice:secret@10.0.0.2");
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(proxy_display_url(*shown), "socks5://alice:***@10.0.0.2:1080");
  auto encoded = parse_proxy_address("socks5://al%20ice:p%40ss@10.0.0.2");
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(proxy_display_url(*encoded), "socks5://al ice:***@10.0.0.2:1080");
}

TEST(ProxyAddress, RefusalsNameWhatIsWrong) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"http://exa mple:80", "Enter a proxy address like socks5://127.0.0.1:1080"},
      {"http://h:70000", "Enter a proxy address like socks5://127.0.0.1:1080"},
      {"", "Enter a proxy address like socks5://127.0.0.1:1080"},
      {"https://proxy.test", "Use an http://, socks5://, or socks5h:// proxy"},
      {"ftp://proxy.test", "Use an http://, socks5://, or socks5h:// proxy"},
      {"http://:1080", "Enter a proxy address like socks5://127.0.0.1:1080"},
      {"socks5://:1080", "Enter a proxy address like socks5://127.0.0.1:1080"},
      {"socks5://alice@", "Enter a proxy address like socks5://127.0.0.1:1080"},
      {"socks5:///", "The proxy address needs a host"},
      {"socks5://", "The proxy address needs a host"},
      {"http://proxy.test/path", "A proxy address has no path"},
      {"http://proxy.test/?q=1", "A proxy address has no path"},
  };
  for (const Case& c : cases) {
    auto got = parse_proxy_address(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace velmora::proxy
