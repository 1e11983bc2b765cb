#include "zadazi/json/reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace zadazi::json {
namespace {

struct Point {
  std::int64_t x = 0;
  std::string name;
  std::vector<std::uint64_t> tags;
};

// A record reader of the kind the stores write: known keys only, each once, all required but `tags`.
Result<Point> read_point(std::string_view text, Limits limits = {}) {
  Reader reader(text, limits);
  Point point;
  bool have_x = false;
  bool have_name = false;
  auto members = reader.for_each_member([&](std::string_view key, Reader& r) -> Result<void> {
    if (key == "x") {
      auto v = r.integer(-1000, 1000);
      if (!v) return std::unexpected(v.error());
      point.x = *v;
      have_x = true;
      return {};
    }
    if (key == "name") {
      auto v = r.string();
      if (!v) return std::unexpected(v.error());
      point.name = std::move(*v);
      have_name = true;
      return {};
    }
    if (key == "tags") {
      return r.for_each_element(4, [&](std::size_t, Reader& e) -> Result<void> {
        auto v = e.unsigned_integer(std::numeric_limits<std::uint32_t>::max());
        if (!v) return std::unexpected(v.error());
        point.tags.push_back(*v);
        return {};
      });
    }
    return std::unexpected(r.error(ErrorKind::UnknownKey, "unknown key \"" + std::string(key) + "\""));
  });
  if (!members) return std::unexpected(members.error());
  if (!have_x || !have_name) return std::unexpected(reader.error(ErrorKind::MissingKey));
  if (auto end = reader.finish(); !end) return std::unexpected(end.error());
  return point;
}

TEST(JsonReaderTest, ReadsARecord) {
  auto point = read_point(R"( { "x" : -12, "name": "a\"b\\c\u00e9\ud83d\ude00", "tags": [1, 4294967295] } )");
  ASSERT_TRUE(point.has_value()) << point.error().message();
  EXPECT_EQ(point->x, -12);
  EXPECT_EQ(point->name, "a\"b\\c\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(point->tags, (std::vector<std::uint64_t>{1, 4294967295u}));
}

struct Refusal {
  std::string_view text;
  ErrorKind kind;
  // The case's name in test listings is its text, not the bytes of the view (which hold an address).
  friend void PrintTo(const Refusal& r, std::ostream* os) { *os << ::testing::PrintToString(std::string(r.text)); }
};

class JsonRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(JsonRefusalTest, IsTyped) {
  auto point = read_point(GetParam().text);
  ASSERT_FALSE(point.has_value()) << GetParam().text;
  EXPECT_EQ(point.error().kind(), GetParam().kind) << GetParam().text << ": " << point.error().message();
}

INSTANTIATE_TEST_SUITE_P(Records, JsonRefusalTest,
                         ::testing::Values(Refusal{"", ErrorKind::Syntax}, Refusal{"{", ErrorKind::Syntax},
                                           Refusal{R"({"x":1,"name":"a",})", ErrorKind::Syntax},
                                           Refusal{R"({"x":1 "name":"a"})", ErrorKind::Syntax},
                                           Refusal{R"({x:1,"name":"a"})", ErrorKind::Syntax},
                                           Refusal{R"({'x':1,"name":"a"})", ErrorKind::Syntax},
                                           Refusal{R"({"x":01,"name":"a"})", ErrorKind::Syntax},
                                           Refusal{R"({"x":+1,"name":"a"})", ErrorKind::Syntax},
                                           Refusal{R"({"x":1.,"name":"a"})", ErrorKind::Syntax},
                                           Refusal{R"({"x":1,"name":"a"} x)", ErrorKind::TrailingData},
                                           Refusal{R"({"x":1,"name":"a"}{})", ErrorKind::TrailingData},
                                           Refusal{R"({"x":1,"x":2,"name":"a"})", ErrorKind::DuplicateKey},
                                           Refusal{R"({"x":1,"name":"a","n\u0061me":"b"})", ErrorKind::DuplicateKey},
                                           Refusal{R"({"x":1.5,"name":"a"})", ErrorKind::OutOfRange},
                                           Refusal{R"({"x":1e2,"name":"a"})", ErrorKind::OutOfRange},
                                           Refusal{R"({"x":1001,"name":"a"})", ErrorKind::OutOfRange},
                                           Refusal{R"({"x":99999999999999999999,"name":"a"})", ErrorKind::OutOfRange},
                                           Refusal{R"({"x":1,"name":"a","tags":[-1]})", ErrorKind::OutOfRange},
                                           Refusal{R"({"x":1,"name":"a","tags":[4294967296]})", ErrorKind::OutOfRange},
                                           Refusal{R"({"x":"1","name":"a"})", ErrorKind::UnexpectedType},
                                           Refusal{R"({"x":1,"name":null})", ErrorKind::UnexpectedType},
                                           Refusal{R"([1])", ErrorKind::UnexpectedType},
                                           Refusal{R"({"x":1,"name":"a","tags":[1,2,3,4,5]})", ErrorKind::TooLong},
                                           Refusal{R"({"x":1,"name":"a\q"})", ErrorKind::InvalidString},
                                           Refusal{R"({"x":1,"name":"\ud83d"})", ErrorKind::InvalidString},
                                           Refusal{R"({"x":1,"name":"\ude00"})", ErrorKind::InvalidString},
                                           Refusal{R"({"x":1,"name":"\u12"})", ErrorKind::InvalidString},
                                           Refusal{"{\"x\":1,\"name\":\"a\nb\"}", ErrorKind::InvalidString},
                                           Refusal{"{\"x\":1,\"name\":\"\xC0\xAF\"}", ErrorKind::InvalidString},
                                           Refusal{"{\"x\":1,\"name\":\"\xED\xA0\x80\"}", ErrorKind::InvalidString},
                                           Refusal{"{\"x\":1,\"name\":\"\xF4\x90\x80\x80\"}", ErrorKind::InvalidString},
                                           Refusal{"{\"x\":1,\"name\":\"\xE2\x82\"}", ErrorKind::InvalidString},
                                           Refusal{R"({"x":1,"name":"a","extra":0})", ErrorKind::UnknownKey},
                                           Refusal{R"({"x":1})", ErrorKind::MissingKey}));

TEST(JsonReaderTest, ErrorsCarryTheOffsetOfTheFault) {
  auto point = read_point(R"({"x":1,"x":2,"name":"a"})");
  ASSERT_FALSE(point.has_value());
  EXPECT_EQ(point.error().offset(), 7u);
  EXPECT_EQ(point.error().message(), "duplicate key \"x\" at offset 7");
}

TEST(JsonReaderTest, RefusesNestingBeyondTheLimitWithoutRecursingFurther) {
  const std::string deep(100000, '[');
  Reader reader(deep);
  auto skipped = reader.skip();
  ASSERT_FALSE(skipped.has_value());
  EXPECT_EQ(skipped.error().kind(), ErrorKind::TooDeep);
  EXPECT_EQ(skipped.error().offset(), 32u);

  Reader shallow("[[[]]]", Limits{.max_depth = 3});
  EXPECT_TRUE(shallow.skip().has_value());
  Reader too_deep("[[[[]]]]", Limits{.max_depth = 3});
  EXPECT_EQ(too_deep.skip().error().kind(), ErrorKind::TooDeep);
}

TEST(JsonReaderTest, ArrayLimitIsCheckedBeforeTheExtraElement) {
  std::string many = "[";
  for (int i = 0; i < 10; ++i) many += (i ? ",0" : "0");
  many += "]";
  Reader exact(many, Limits{.max_array = 10});
  EXPECT_TRUE(exact.skip().has_value());
  Reader over(many, Limits{.max_array = 9});
  auto skipped = over.skip();
  ASSERT_FALSE(skipped.has_value());
  EXPECT_EQ(skipped.error().kind(), ErrorKind::TooLong);
}

TEST(JsonReaderTest, SkipsAnyValueAndStillRefusesDuplicatesInside) {
  Reader reader(R"([null, true, false, -0.5e-3, "s", {"a": [1, {"b": {}}]}, []])");
  EXPECT_TRUE(reader.skip().has_value());
  EXPECT_TRUE(reader.finish().has_value());

  Reader dup(R"([{"a": 1, "a": 1}])");
  EXPECT_EQ(dup.skip().error().kind(), ErrorKind::DuplicateKey);
}

TEST(JsonReaderTest, IntegerBoundsAreExact) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  Reader low("-9223372036854775808");
  EXPECT_EQ(low.integer(kMin, kMax).value(), kMin);
  Reader below("-9223372036854775809");
  EXPECT_EQ(below.integer(kMin, kMax).error().kind(), ErrorKind::OutOfRange);
  Reader high("18446744073709551615");
  EXPECT_EQ(high.unsigned_integer(std::numeric_limits<std::uint64_t>::max()).value(),
            std::numeric_limits<std::uint64_t>::max());
  Reader zero("-0");
  EXPECT_EQ(zero.unsigned_integer(5).value(), 0u);
}

TEST(JsonReaderTest, TakeNullReadsOnlyANull) {
  Reader reader("[null, 3]");
  std::vector<std::int64_t> values;
  auto ok = reader.for_each_element([&](std::size_t, Reader& r) -> Result<void> {
    auto is_null = r.take_null();
    if (!is_null) return std::unexpected(is_null.error());
    if (*is_null) {
      values.push_back(-1);
      return {};
    }
    auto v = r.integer(0, 10);
    if (!v) return std::unexpected(v.error());
    values.push_back(*v);
    return {};
  });
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(values, (std::vector<std::int64_t>{-1, 3}));
}

TEST(JsonReaderTest, MemberThatLeavesItsValueUnreadIsASyntaxError) {
  Reader reader(R"({"a": 1})");
  auto ok = reader.for_each_member([](std::string_view, Reader&) -> Result<void> { return {}; });
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().kind(), ErrorKind::Syntax);
}

TEST(JsonReaderTest, WrittenStringsReadBackUnchanged) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "\xC3\xA9\xF0\x9F\x98\x80";
  std::string text;
  append_string(text, all);
  Reader reader(text);
  EXPECT_EQ(reader.string().value(), all);
  EXPECT_TRUE(reader.finish().has_value());
}

}  // namespace
}  // namespace zadazi::json
