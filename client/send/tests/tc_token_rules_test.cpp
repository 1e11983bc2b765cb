#include <gtest/gtest.h>

#include "orvalis/send/tc_tokens.h"

namespace orvalis::send::token_rules_test {
namespace {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;

TEST(TcTokenWindows, BucketsOfTheDefaults) {
  constexpr std::int64_t week = 604800;
  struct Row {
    std::int64_t ts, now;
    bool valid;
  };
  const Row rows[] = {
      {0, 2 * week, true},          // window starts a bucket before zero
      {week - 1, 4 * week, false},  // bucket 0 has left the window of bucket 4
      {week, 4 * week, true},       // bucket 1 is its oldest bucket
      {4 * week + 5, 4 * week + 9, true},
  };
  for (const auto& r : rows) EXPECT_EQ(tc_window_contains(r.ts, week, 4, r.now), r.valid) << r.ts << " at " << r.now;
  // Out-of-range settings are clamped the same way by every user.
  EXPECT_EQ(tc_window_contains(5, 0, 0, 5), tc_window_contains(5, 1, 1, 5));
  EXPECT_TRUE(tc_window_contains(5, -5, 1, 5));
}

TEST(TcTokenWindows, OlderBucketMeansAnIssuanceIsDue) {
  EXPECT_TRUE(is_older_bucket(604799, 604800, 604800));
  EXPECT_FALSE(is_older_bucket(604800, 604800, 604800 * 2 - 1));
  EXPECT_TRUE(is_older_bucket(0, 604800, 604800 * 3));
}

TEST(TcTokenExemption, StatusBotsAndBotNumbers) {
  struct Row {
    Jid jid;
    bool exempt;
  };
  const Row rows[] = {
      {Jid("status", JidServer::Broadcast), true},
      {Jid("other", JidServer::Broadcast), false},
      {Jid("anything", JidServer::Bot), true},
      {Jid("13135551234", JidServer::Pn), true},
      {Jid("1313555", JidServer::Pn), true},
      {Jid("131355", JidServer::Pn), false},
      {Jid("13135551234", JidServer::Pn, 0, 2), false},
      {Jid("131655500", JidServer::Pn), true},
      {Jid("13165550", JidServer::Pn), false},
      {Jid("15551234567", JidServer::Pn), false},
      {Jid("13135551234", JidServer::Lid), false},
  };
  for (const auto& r : rows) EXPECT_EQ(is_tc_token_exempt(r.jid), r.exempt) << r.jid.to_string();
}

}  // namespace
}  // namespace orvalis::send::token_rules_test
