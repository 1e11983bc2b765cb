#include "velmora/proxy/proxy_setting.h"

#include <gtest/gtest.h>

#include <map>

namespace velmora::proxy {
namespace {

EnvLookup fake(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxySetting, StoresTheTrimmedText) {
  ProxySetting s;
  EXPECT_TRUE(s.set_configured("  socks5://127.0.0.1:1080 "));
  EXPECT_EQ(s.text(), "socks5://127.0.0.1:1080");
  EXPECT_FALSE(s.set_configured("socks5://127.0.0.1:1080"));
  EXPECT_FALSE(s.set_configured("\tsocks5://127.0.0.1:1080\n"));
  EXPECT_TRUE(s.set_configured(""));
}

TEST(ProxySetting, NoProxyEntriesMatchTheHostOrItsParents) {
  struct Case {
    std::string list;
    std::string_view host;
    bool excluded;
  };
  const Case cases[] = {
      {"*.whatsapp.com", "web.whatsapp.com", true},
      {"*.whatsapp.com", "whatsapp.com", true},
      {"*.whatsapp.com", "notwhatsapp.com", false},
      {" .example.org , whatsapp.com", "web.whatsapp.com", true},
      {"*", "anything", true},
      {"WhatsApp.com", "web.whatsapp.com", false},
      {",,", "web.whatsapp.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(excluded_by_no_proxy(c.host, fake({{"NO_PROXY", c.list}})), c.excluded) << c.list << " " << c.host;
  }
  // NO_PROXY that is not UTF-8 gives way to no_proxy.
  EXPECT_TRUE(excluded_by_no_proxy("h", fake({{"NO_PROXY", "\xff"}, {"no_proxy", "h"}})));
}

TEST(ProxySetting, AnUnusableProxyFailsClosed) {
  ProxySetting none;
  EXPECT_EQ(choose_proxy(none, "web.whatsapp.com", fake({})).value(), std::nullopt);

  auto env = choose_proxy(none, "web.whatsapp.com", fake({{"HTTPS_PROXY", "socks5://10.0.0.2:1080"}}));
  ASSERT_TRUE(env.has_value() && env->has_value());
  EXPECT_EQ((*env)->host, "10.0.0.2");
  EXPECT_EQ(choose_proxy(none, "web.whatsapp.com",
                         fake({{"HTTPS_PROXY", "socks5://10.0.0.2:1080"}, {"NO_PROXY", "whatsapp.com"}}))
                .value(),
            std::nullopt);
  EXPECT_EQ(choose_proxy(none, "h", fake({{"ALL_PROXY", "  "}, {"https_proxy", "http://p:3128"}})).value()->port, 3128);

  auto bad_env = choose_proxy(none, "h", fake({{"ALL_PROXY", "ftp://p"}, {"HTTPS_PROXY", "socks5://10.0.0.2"}}));
  ASSERT_FALSE(bad_env.has_value());
  EXPECT_NE(bad_env.error().find("ALL_PROXY"), std::string::npos);

  ProxySetting bad;
  ASSERT_TRUE(bad.set_configured("https://user:secret@p:1"));
  auto refused = choose_proxy(bad, "h", fake({{"HTTPS_PROXY", "socks5://10.0.0.2"}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("Use an http://, socks5://, or socks5h:// proxy"), std::string::npos);
  EXPECT_EQ(refused.error().find("secret"), std::string::npos);

  ProxySetting good;
  ASSERT_TRUE(good.set_configured("socks5h://[::1]"));
  auto chosen = choose_proxy(good, "h", fake({{"NO_PROXY", "*"}}));
  ASSERT_TRUE(chosen.has_value() && chosen->has_value());
  EXPECT_EQ((*chosen)->host, "::1");
}

}  // namespace
}  // namespace velmora::proxy
