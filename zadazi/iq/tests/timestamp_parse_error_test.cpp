#include "zadazi/iq/timestamp_parse_error.h"

#include <gtest/gtest.h>

#include <string_view>

#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"

namespace zadazi::iq {
namespace {

using binary::IntErrorKind;

TEST(TimestampParseErrorTest, MessageNamesTheTextAndEveryParseFailure) {
  struct Case {
    std::string_view value;
    IntErrorKind kind;
    std::string_view message;
    std::string_view kind_debug;
  };
  constexpr Case kCases[] = {
      {"12a", IntErrorKind::InvalidDigit, "invalid timestamp '12a': invalid digit found in string", "InvalidDigit"},
      {"", IntErrorKind::Empty, "invalid timestamp '': cannot parse integer from empty string", "Empty"},
      {"99999999999999999999", IntErrorKind::PosOverflow,
       "invalid timestamp '99999999999999999999': number too large to fit in target type", "PosOverflow"},
      {"-99999999999999999999", IntErrorKind::NegOverflow,
       "invalid timestamp '-99999999999999999999': number too small to fit in target type", "NegOverflow"},
      {"0", IntErrorKind::Zero, "invalid timestamp '0': number would be zero for non-zero type", "Zero"},
      {"3", IntErrorKind::NotPowerOfTwo, "invalid timestamp '3': number is not a power of two", "NotPowerOfTwo"},
  };
  for (const auto& c : kCases) {
    const TimestampParseError e{std::string(c.value), c.kind};
    EXPECT_EQ(e.message(), c.message);
    const std::string debug = "TimestampParseError { value: \"" + std::string(c.value) +
                              "\", source: ParseIntError { kind: " + std::string(c.kind_debug) + " } }";
    EXPECT_EQ(e.debug_string(), debug);
  }
}

TEST(TimestampParseErrorTest, TheParseFailureIsTheCauseAndStaysOutOfTheChainText) {
  base::DynError dyn = TimestampParseError{"12a", IntErrorKind::InvalidDigit};
  EXPECT_EQ(dyn.message(), "invalid timestamp '12a': invalid digit found in string");
  const auto* typed = dyn.downcast_ref<TimestampParseError>();
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->value, "12a");
  const base::ErrorRef cause = dyn.view().source();
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause.message(), "invalid digit found in string");
  EXPECT_FALSE(cause.source());
}

}  // namespace
}  // namespace zadazi::iq
