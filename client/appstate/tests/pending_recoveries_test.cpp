// The table of snapshot requests to the primary device: one entry per collection, replaced only when the
// connection has moved on or the entry has aged out; answers matched by request id.
#include "orvalis/appstate/pending_recoveries.h"

#include <gtest/gtest.h>

namespace orvalis::appstate {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

PendingRecovery request(std::string collection, std::optional<std::string> id, std::uint64_t generation = 1) {
  PendingRecovery e;
  e.collection = std::move(collection);
  e.request_id = std::move(id);
  e.generation = generation;
  return e;
}

TEST(PendingRecoveries, TwoAnswersOfOneRequestAreFirstThenRepeated) {
  PendingRecoveries t;
  ASSERT_TRUE(t.record(request("regular", "R1"), 10 * kSecond));
  auto first = t.mark_answered("R1", 20 * kSecond);
  EXPECT_EQ(first.answer, RecoveryAnswer::First);
  EXPECT_EQ(first.collection, "regular");
  EXPECT_EQ(t.find("regular")->requested_at_ns, 20 * kSecond) << "answering restarts the entry's age";
  auto second = t.mark_answered("R1", 30 * kSecond);
  EXPECT_EQ(second.answer, RecoveryAnswer::Repeated);
  EXPECT_EQ(second.collection, "regular");
  EXPECT_EQ(t.find("regular")->requested_at_ns, 20 * kSecond) << "a repeated answer changes nothing";
}

TEST(PendingRecoveries, AnUnknownIdOrAnAbsentOneNeverMatches) {
  PendingRecoveries t;
  ASSERT_TRUE(t.record(request("regular", std::nullopt), 0));
  ASSERT_TRUE(t.record(request("regular_low", "R2"), 0));
  EXPECT_EQ(t.mark_answered("R9", kSecond).answer, RecoveryAnswer::Unknown);
  EXPECT_EQ(t.mark_answered("", kSecond).answer, RecoveryAnswer::Unknown);
  EXPECT_FALSE(t.find("regular")->answered);
  EXPECT_FALSE(t.find("regular_low")->answered);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_FALSE(t.take("R9"));
}

TEST(PendingRecoveries, ATakenRequestIsUnknownAfterwards) {
  PendingRecoveries t;
  ASSERT_TRUE(t.record(request("critical_block", "R3"), 0));
  EXPECT_EQ(t.take("R3"), std::optional<std::string>("critical_block"));
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.mark_answered("R3", kSecond).answer, RecoveryAnswer::Unknown);
}

TEST(PendingRecoveries, AStandingRequestIsReplacedOnlyOnANewConnectionOrOnceAged) {
  PendingRecoveries t;
  ASSERT_TRUE(t.record(request("regular", "A", 1), 0));
  EXPECT_FALSE(t.record(request("regular", "B", 1), 119 * kSecond)) << "same connection, 119 s old";
  EXPECT_EQ(t.find("regular")->request_id, std::optional<std::string>("A"));
  EXPECT_TRUE(t.record(request("regular", "C", 2), 119 * kSecond)) << "the connection moved on";
  EXPECT_TRUE(t.record(request("regular", "D", 2), 239 * kSecond)) << "120 s old";
  EXPECT_EQ(t.find("regular")->request_id, std::optional<std::string>("D"));

  ASSERT_EQ(t.mark_answered("D", 300 * kSecond).answer, RecoveryAnswer::First);
  EXPECT_FALSE(t.record(request("regular", "E", 2), 1199 * kSecond)) << "answered: 899 s since the answer";
  EXPECT_TRUE(t.record(request("regular", "F", 2), 1200 * kSecond)) << "answered: 900 s since the answer";
  EXPECT_FALSE(t.find("regular")->answered);
}

}  // namespace
}  // namespace orvalis::appstate
