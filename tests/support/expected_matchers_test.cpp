#include <velmora_test/expected_matchers.h>

#include <gtest/gtest.h>

#include <expected>
#include <string>

namespace {

enum class Err { kA, kB };

using velmora_test::ErrorIs;
using velmora_test::IsOk;
using velmora_test::IsOkAndHolds;
using ::testing::Not;

TEST(ExpectedMatchers, DistinguishValueAndError) {
  std::expected<int, Err> ok = 3;
  std::expected<int, Err> bad = std::unexpected(Err::kB);
  EXPECT_THAT(ok, IsOk());
  EXPECT_THAT(ok, IsOkAndHolds(3));
  EXPECT_THAT(ok, Not(IsOkAndHolds(4)));
  EXPECT_THAT(bad, Not(IsOk()));
  EXPECT_THAT(bad, ErrorIs(Err::kB));
  EXPECT_THAT(bad, Not(ErrorIs(Err::kA)));
  EXPECT_THAT(ok, Not(ErrorIs(Err::kA)));
}

TEST(ExpectedMatchers, WorksWithVoidValues) {
  std::expected<void, std::string> ok;
  std::expected<void, std::string> bad = std::unexpected(std::string("boom"));
  EXPECT_THAT(ok, IsOk());
  EXPECT_THAT(bad, ErrorIs(std::string("boom")));
}

}  // namespace
