#include "zadazi/base/try.h"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

namespace zadazi::base {
namespace {

enum class Low { kShort, kBad };
struct High {
  std::string text;
};
High with_context(Low e) { return {e == Low::kShort ? "read: too short" : "read: bad"}; }

int calls = 0;
std::expected<int, Low> parse(int v) {
  ++calls;
  if (v < 0) return std::unexpected(Low::kBad);
  return v * 2;
}
std::expected<void, Low> check(bool ok) {
  ++calls;
  if (!ok) return std::unexpected(Low::kShort);
  return {};
}

std::expected<int, Low> sum(int a, int b) {
  TRY_ASSIGN(x, parse(a));
  TRY_ASSIGN(y, parse(b));  // two on neighbouring lines must not clash
  TRY(check(x + y < 100));
  return x + y;
}

std::expected<int, High> sum_high(int a) {
  TRY_ASSIGN_WITH(x, parse(a), with_context);
  TRY_WITH(check(x < 10), with_context);
  return x;
}

std::expected<std::unique_ptr<int>, Low> boxed(bool ok) {
  if (!ok) return std::unexpected(Low::kBad);
  return std::make_unique<int>(7);
}
std::expected<int, Low> unbox(bool ok) {
  TRY_ASSIGN(p, boxed(ok));  // move-only values are moved out
  return *p;
}

TEST(TryTest, ReturnsValuesAndErrors) {
  struct Case {
    int a, b;
    std::expected<int, Low> want;
  } cases[] = {
      {1, 2, 6},
      {-1, 2, std::unexpected(Low::kBad)},
      {1, -2, std::unexpected(Low::kBad)},
      {30, 30, std::unexpected(Low::kShort)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << "," << c.b);
    EXPECT_EQ(sum(c.a, c.b), c.want);
  }
}

TEST(TryTest, EvaluatesOnceAndStopsAtTheFirstError) {
  calls = 0;
  (void)sum(-1, 5);
  EXPECT_EQ(calls, 1);
  calls = 0;
  (void)sum(1, 2);
  EXPECT_EQ(calls, 3);
}

TEST(TryTest, ContextConvertsTheError) {
  EXPECT_EQ(sum_high(3).value(), 6);
  EXPECT_EQ(sum_high(-3).error().text, "read: bad");
  EXPECT_EQ(sum_high(6).error().text, "read: too short");
}

TEST(TryTest, MoveOnlyValues) {
  EXPECT_EQ(unbox(true), 7);
  EXPECT_EQ(unbox(false), std::unexpected(Low::kBad));
}

boost::asio::awaitable<std::expected<int, High>> co_sum(int a, int b) {
  CO_TRY_ASSIGN_WITH(x, parse(a), with_context);
  CO_TRY_ASSIGN(y, sum_high(b));
  CO_TRY_WITH(check(x + y < 100), with_context);
  CO_TRY(std::expected<void, High>{});
  co_return x + y;
}

TEST(TryTest, CoroutineForms) {
  boost::asio::io_context ioc;
  std::vector<std::expected<int, High>> got;
  for (auto [a, b] : {std::pair{1, 2}, {1, -2}, {40, 40}})
    boost::asio::co_spawn(
        ioc, [&, a, b]() -> boost::asio::awaitable<void> { got.push_back(co_await co_sum(a, b)); },
        boost::asio::detached);
  ioc.run();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].value(), 6);
  EXPECT_EQ(got[1].error().text, "read: bad");
  EXPECT_EQ(got[2].error().text, "read: too short");
}

}  // namespace
}  // namespace zadazi::base
