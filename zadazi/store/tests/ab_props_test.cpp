#include "zadazi/store/ab_props.h"

#include <gtest/gtest.h>

#include "run_task.h"
#include "zadazi/runtime/test_runtime.h"

namespace zadazi::store {
namespace {

using testing::run_to_end;

TEST(AbPropsText, Integers) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"+42", 42},
      {"-7", -7},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {" 1", std::nullopt},
      {"+-1", std::nullopt},
      {"-+1", std::nullopt},
      {"++1", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_ab_prop_int(c.text), c.value);
  }
}

TEST(AbPropsText, Flags) {
  for (std::string_view on : {"TRUE", "Enabled", "1", "true", "eNaBlEd"}) EXPECT_TRUE(ab_prop_text_enabled(on)) << on;
  for (std::string_view off : {"yes", "0", "", " 1", "true ", "01", "on"})
    EXPECT_FALSE(ab_prop_text_enabled(off)) << off;
}

TEST(AbPropsStore, ReadsByCodeWithDefaults) {
  runtime::TestRuntime rt;
  AbProps props;
  run_to_end(rt, props.replace_all({{1, "+42"}, {2, "12a"}, {3, "Enabled"}}));
  EXPECT_EQ(run_to_end(rt, props.get_int(1)), 42);
  EXPECT_EQ(run_to_end(rt, props.get_int(2, 5)), 5);
  EXPECT_EQ(run_to_end(rt, props.get_int(9)), 0);
  EXPECT_EQ(run_to_end(rt, props.get_int(9, -3)), -3);
  EXPECT_EQ(run_to_end(rt, props.is_enabled(3)), true);
  EXPECT_EQ(run_to_end(rt, props.is_enabled(2)), false);
  EXPECT_EQ(run_to_end(rt, props.is_enabled(9)), std::nullopt);

  auto copy = run_to_end(rt, props.get_value(3));
  run_to_end(rt, props.set_values({{3, "0"}, {4, "x"}}));
  EXPECT_EQ(copy, "Enabled") << "a value handed out is a copy";
  EXPECT_EQ(run_to_end(rt, props.get_value(3)), "0");
  EXPECT_EQ(run_to_end(rt, props.get_value(1)), "+42") << "a delta keeps the other codes";
  run_to_end(rt, props.replace_all({}));
  EXPECT_EQ(run_to_end(rt, props.get_value(1)), std::nullopt);
}

}  // namespace
}  // namespace zadazi::store

namespace zadazi::store {
namespace {

TEST(AbPropsAnswers, FullReplacesDeltaMergesStaleChangesNothing) {
  runtime::TestRuntime rt;
  AbProps props;
  const auto built_in = [](std::int32_t code) { return code == 865 || code == 909; };
  run_to_end(rt, props.add_tracked_codes({15461}));
  run_to_end(rt, props.begin_generation(3));
  EXPECT_FALSE(props.has_full_set());

  auto full = run_to_end(
      rt, props.apply_answer(3, true, {{865, "1"}, {909, "2"}, {777, "x"}, {15461, "1"}, {865, "5"}}, built_in));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, (std::unordered_map<std::int32_t, std::string>{{865, "5"}, {909, "2"}, {15461, "1"}}));
  EXPECT_TRUE(props.has_full_set());
  EXPECT_TRUE(run_to_end(rt, props.fetched_this_connection()));

  auto delta = run_to_end(rt, props.apply_answer(3, false, {{909, "9"}}, built_in));
  ASSERT_TRUE(delta.has_value());
  EXPECT_EQ(delta->at(865), "5");
  EXPECT_EQ(delta->at(909), "9");

  // A newer login: an answer of the old connection is dropped whole.
  run_to_end(rt, props.begin_generation(4));
  EXPECT_FALSE(run_to_end(rt, props.fetched_this_connection()));
  EXPECT_FALSE(run_to_end(rt, props.apply_answer(3, true, {}, built_in)).has_value());
  EXPECT_EQ(run_to_end(rt, props.get_value(909)), "9");

  auto second_full = run_to_end(rt, props.apply_answer(4, true, {{909, "1"}}, built_in));
  ASSERT_TRUE(second_full.has_value());
  EXPECT_EQ(second_full->size(), 1u);
  EXPECT_EQ(run_to_end(rt, props.is_enabled(865)), std::nullopt);
}

}  // namespace
}  // namespace zadazi::store
