// Credentials read back from a proxy URL's user information: escapes in either case, lone percent signs,
// bytes that are not UTF-8.
#include "velmora/proxy/proxy_credentials.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

namespace velmora::proxy {
namespace {

TEST(ProxyCredentialsTest, UserAndPasswordFromTheUrl) {
  struct Case {
    std::string_view url;
    std::string_view user;
    std::string_view password;
  };
  const Case cases[] = {
      {"socks5://alice@proxy.test:1080", "alice", ""},
      {"socks5://alice:@proxy.test:1080", "alice", ""},
      {"socks5://proxy.test:1080", "", ""},
      {"http://al%40ice:pa%3Ass@proxy.test:3128", "al@ice", "pa:ss"},
      {"http://%C3%A9:%c3%a9@proxy.test", "\xC3\xA9", "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    auto url = boost::urls::parse_uri(c.url);
    ASSERT_TRUE(url) << c.url;
    const ProxyCredentials got = proxy_url_credentials(*url);
    EXPECT_EQ(got.user, c.user) << c.url;
    EXPECT_EQ(got.password, c.password) << c.url;
  }
}

TEST(ProxyCredentialsTest, PercentDecoding) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"abc", "abc"},
      {"50%", "50%"},                                         // at the very end
      {"a%4", "a%4"},                                         // one digit, then the end
      {"a%4G", "a%4G"},                                       // a letter beyond F
      {"%%41", "%A"},                                         // decoding goes on right after the lone sign
      {"x%FFy", "x\xEF\xBF\xBDy"},                            // cannot begin a sequence
      {"x%C3y", "x\xEF\xBF\xBDy"},                            // a lead byte without its continuation
      {"%E2%82", "\xEF\xBF\xBD"},                             // one replacement for the whole truncated sequence
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: each byte on its own
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velmora::proxy
