#include "orvalis/core/client_rules.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvalis::client {
namespace {

TEST(ClientRulesTest, WorkerCount) {
  struct Case {
    unsigned configured, reported, expected;
  } cases[] = {{20, 4, 8}, {3, 16, 3}, {8, 1, 8}, {0, 4, 4}, {0, 64, 8}, {0, 0, 1}};
  for (const Case& c : cases) EXPECT_EQ(worker_count(c.configured, c.reported), c.expected) << c.configured;
}

TEST(ClientRulesTest, ServerTimeOffset) {
  constexpr std::int64_t kNow = 1'699'999'990'500;
  struct Case {
    std::optional<std::string_view> t;
    std::optional<std::int64_t> offset;
  } cases[] = {
      {"1700000000", 10000},
      {"+1700000000", 10000},
      {"1699999980", -10000},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"17x", std::nullopt},
      {" 17", std::nullopt},
      {"+-17", std::nullopt},
      {"99999999999999999999", std::nullopt},  // does not fit 64 bits
      {"9223372036854775807", std::nullopt},   // fits, but the offset in ms does not
  };
  for (const Case& c : cases) {
    EXPECT_EQ(server_time_offset_ms(c.t, kNow), c.offset) << (c.t ? *c.t : "(absent)");
  }
}

}  // namespace
}  // namespace orvalis::client
