#include "platform/utf8/utf8.h"

#include <gtest/gtest.h>

namespace platform::utf8 {
namespace {

TEST(Utf8, AcceptsWellFormedTextOnly) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\xC3", false},             // cut short
      {"\xE2\x82", false},
      {"\xC0\xAF", false},  // overlong "/"
      {"\xE0\x80\xAF", false},
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\x80", false},              // a lone continuation byte
      {"\xFF", false},
      {"\xF8\x88\x80\x80", false},  // five-byte lead
      {std::string_view("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace platform::utf8
