#include "platform/gui/text/text_util.h"

#include <gtest/gtest.h>

namespace platform::gui::text {
namespace {

TEST(TextUtil, DecodeCountsInvalidBytesAsOneCharacterEach) {
  struct Case {
    std::string s;
    std::u32string chars;
  } cases[] = {
      {"abc", U"abc"},
      {"\xc3\xa9", U"\u00e9"},
      {"\xf0\x9f\x98\x80", U"\U0001F600"},
      {std::string("\xff", 1), U"\uFFFD"},
      {"\xc3", U"\uFFFD"},                                // truncated
      {"\xe0\x80\x80", U"\uFFFD\uFFFD\uFFFD"},            // overlong
      {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xf4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"a\xc3(b", U"a\uFFFD(b"},
  };
  for (const auto& c : cases) {
    std::u32string got;
    for (size_t pos = 0; pos < c.s.size();) got.push_back(decode_utf8(c.s, pos));
    EXPECT_EQ(got, c.chars) << c.s;
    EXPECT_EQ(char_count(c.s), c.chars.size()) << c.s;
  }
  std::string out;
  for (char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', char32_t(0xD800)}) append_utf8(out, c);
  EXPECT_EQ(out, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd");
}

TEST(TextUtil, CharAndByteIndices) {
  std::string s = "a\u00e9\U0001F600b";
  EXPECT_EQ(byte_index_from_char_index(s, 0), 0u);
  EXPECT_EQ(byte_index_from_char_index(s, 2), 3u);
  EXPECT_EQ(byte_index_from_char_index(s, 3), 7u);
  EXPECT_EQ(byte_index_from_char_index(s, 99), s.size());
  EXPECT_EQ(char_index_from_byte_index(s, 7), 3u);
  EXPECT_EQ(char_range(s, 1, 3), "\u00e9\U0001F600");
  EXPECT_EQ(char_range(s, 3, 1), "\u00e9\U0001F600");
  std::string t = s;
  insert_at_char(t, 2, "XY");
  EXPECT_EQ(t, "a\u00e9XY\U0001F600b");
  erase_char_range(t, 1, 4);
  EXPECT_EQ(t, "a\U0001F600b");
}

TEST(TextUtil, GraphemesKeepClustersWhole) {
  std::string s = "a\U0001F468\u200D\U0001F469\u200D\U0001F467e\u0301\U0001F1EE\U0001F1F9";
  // a | family (5 chars) | e + acute | flag (2)
  EXPECT_EQ(next_grapheme_boundary(s, 0), 1u);
  EXPECT_EQ(next_grapheme_boundary(s, 1), 6u);
  EXPECT_EQ(next_grapheme_boundary(s, 6), 8u);
  EXPECT_EQ(next_grapheme_boundary(s, 8), 10u);
  EXPECT_EQ(next_grapheme_boundary(s, 10), 10u);
  EXPECT_EQ(prev_grapheme_boundary(s, 10), 8u);
  EXPECT_EQ(prev_grapheme_boundary(s, 8), 6u);
  EXPECT_EQ(prev_grapheme_boundary(s, 6), 1u);
  EXPECT_EQ(prev_grapheme_boundary(s, 0), 0u);
}

TEST(TextUtil, WordsAndLines) {
  std::string s = "hello, big world\nnext line";
  EXPECT_EQ(next_word_boundary(s, 0), 5u);
  EXPECT_EQ(next_word_boundary(s, 5), 10u);
  EXPECT_EQ(next_word_boundary(s, 12), 16u);
  EXPECT_EQ(prev_word_boundary(s, 16), 11u);
  EXPECT_EQ(prev_word_boundary(s, 11), 7u);
  EXPECT_EQ(prev_word_boundary(s, 3), 0u);
  EXPECT_EQ(word_range_at(s, 8), (std::pair<size_t, size_t>{7, 10}));
  EXPECT_EQ(word_range_at(s, 10), (std::pair<size_t, size_t>{10, 11}));
  EXPECT_EQ(line_range_at(s, 3), (std::pair<size_t, size_t>{0, 16}));
  EXPECT_EQ(line_range_at(s, 20), (std::pair<size_t, size_t>{17, 26}));
  EXPECT_EQ(line_range_at(s, 16), (std::pair<size_t, size_t>{0, 16}));
}

}  // namespace
}  // namespace platform::gui::text
