#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "orvalis/voip/handler_slot.h"
#include "orvalis/voip/relay_params.h"

namespace orvalis::voip {
namespace {

TEST(RelayConnectParams, ParsesIpLiteralsOnly) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"157.240.1.1", 3478, "157.240.1.1:3478"},
      {"[2a03:2880::1]", 443, "[2a03:2880::1]:443"},
      {"2a03:2880::1", 443, "[2a03:2880::1]:443"},
      {"relay.example.net", 3478, std::nullopt},
      {"", 3478, std::nullopt},
      {"1.2.3", 1, std::nullopt},
      {"1.2.3.4.5", 1, std::nullopt},
      {"fe80::1%eth0", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto params = relay_connect_params({c.host, c.port, {}, {}});
    ASSERT_EQ(params.has_value(), c.address.has_value()) << c.host;
    if (params) {
      EXPECT_EQ(params->address.to_string(), *c.address) << c.host;
    }
  }
}

TEST(RelayConnectParams, TokenInBase64AndKeyCopied) {
  const auto params = relay_connect_params({"10.0.0.1", 5, {0xfb, 0xff}, {1, 2, 3}});
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(params->token, "+/8=");
  EXPECT_EQ(params->key, (std::vector<std::uint8_t>{1, 2, 3}));
  const auto empty = relay_connect_params({"10.0.0.1", 5, {}, {}});
  EXPECT_EQ(empty->token, "");
}

TEST(HandlerSlot, ReplacingDropsTheOldHandler) {
  HandlerSlot<int> slot;
  EXPECT_EQ(slot.handler(), nullptr);
  auto first = std::make_shared<int>(1);
  std::weak_ptr<int> watch = first;
  slot.set_handler(std::move(first));
  EXPECT_EQ(*slot.handler(), 1);
  slot.set_handler(std::make_shared<int>(2));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(*slot.handler(), 2);
}

}  // namespace
}  // namespace orvalis::voip
