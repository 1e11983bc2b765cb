#include "zadazi/base/redaction.h"

#include <gtest/gtest.h>

#include <string>

namespace zadazi::base {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reference values: CPython 3.11 hashes bytes with SipHash-1-3, with both keys 0 under PYTHONHASHSEED=0.
TEST(Redaction, SipHash13MatchesReferenceValues) {
  struct Case {
    std::string_view text;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"a", 4644417185603328019ULL},
      {"abc", 13851880170939887858ULL},
      {"abcdefgh", 4574395652268504554ULL},
      {"hello world, this is long", 7650859633215404784ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(siphash13(0, 0, as_bytes(c.text)), c.expected) << c.text;
}

TEST(Redaction, KeyedHashAppendsTheTerminatorByte) {
  for (std::size_t n = 0; n < 40; ++n) {
    std::string text(n, 'z');
    for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
    std::string with_ff = text + '\xff';
    EXPECT_EQ(redaction_hash_keyed(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, text),
              siphash13(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, as_bytes(with_ff)))
        << "length " << n;
  }
}

TEST(Redaction, TagsAreStableWithinARunAndHideTheText) {
  std::string a = redaction_tag("id#", "3EB0ABCDEF");
  EXPECT_EQ(a, redaction_tag("id#", "3EB0ABCDEF"));
  EXPECT_NE(a, redaction_tag("id#", "3EB0ABCDEG"));
  ASSERT_EQ(a.size(), 19u);
  EXPECT_EQ(a.substr(0, 3), "id#");
  for (char c : a.substr(3)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
  EXPECT_EQ(a.find("3EB0"), std::string::npos);
}

TEST(Redaction, TagDigitsCanBeTakenOutOfALogLine) {
  const std::pair<std::string, std::string> rows[] = {
      {"key for addr#" + std::string(16, '2') + ": bad", "key for addr#: bad"},
      {"a#0123456789abcdef b#fedcba9876543210", "a# b#"},
      {"short#0123456789abcde", "short#0123456789abcde"},      // 15 digits: no tag
      {"upper#0123456789ABCDEF", "upper#0123456789ABCDEF"},    // tags are lower case
      {"phone 111 id#" + std::string(16, '1'), "phone 111 id#"},  // the value itself stays
      {"", ""},
      {"#", "#"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(without_redaction_tags(in), out) << in;
}

}  // namespace
}  // namespace zadazi::base
