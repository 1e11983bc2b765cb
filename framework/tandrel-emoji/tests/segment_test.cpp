// Which graphemes are emoji, the split of texts into text runs and emoji, and the emoji-only count.
#include <gtest/gtest.h>

#include "tandrel/emoji/data.h"
#include "tandrel/emoji/segment.h"

namespace tandrel::emoji {
namespace {

using K = Segment::Kind;

TEST(EmojiSegments, GraphemeTest) {
  struct Case {
    const char* grapheme;
    bool emoji;
  };
  const Case cases[] = {
      {"", false},
      {"a", false},
      {"1", false},
      {"1\uFE0F\u20E3", true},
      {"#\u20E3", true},
      {"\u2764", false},
      {"\u2764\uFE0F", true},
      {"\u00A9", false},
      {"\u00A9\uFE0F", true},
      {"\U0001F170", false},
      {"\U0001F170\uFE0F", true},
      {"\U0001F171", false},
      {"\U0001F172", true},
      {"\u2B1B", true},
      {"\u3030", false},
      {"\U0001F600", true},
      {"\U0001F1EE\U0001F1F9", true},
      {"\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F", true},
      {"\u00E9", false},
      {"\U0001FB00", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_emoji(c.grapheme), c.emoji) << c.grapheme;
}

TEST(EmojiSegments, Splits) {
  struct Case {
    std::string_view text;
    std::vector<Segment> segments;
  };
  const Case cases[] = {
      {"", {}},
      {"hello", {{K::Text, "hello"}}},
      {"hi \U0001F44B", {{K::Text, "hi "}, {K::Emoji, "\U0001F44B"}}},
      {"\U0001F600\U0001F600", {{K::Emoji, "\U0001F600"}, {K::Emoji, "\U0001F600"}}},
      {"a\U0001F600b", {{K::Text, "a"}, {K::Emoji, "\U0001F600"}, {K::Text, "b"}}},
      {"\U0001F44D\U0001F3FD", {{K::Emoji, "\U0001F44D\U0001F3FD"}}},
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", {{K::Emoji, "\U0001F468\u200D\U0001F469\u200D\U0001F467"}}},
      {"\U0001F1EE\U0001F1F9\U0001F1EB\U0001F1F7", {{K::Emoji, "\U0001F1EE\U0001F1F9"}, {K::Emoji, "\U0001F1EB\U0001F1F7"}}},
      {"x\u2764y", {{K::Text, "x\u2764y"}}},
      // A Devanagari conjunct stays in one text run and one grapheme.
      {"\u0915\u094D\u0937\U0001F600", {{K::Text, "\u0915\u094D\u0937"}, {K::Emoji, "\U0001F600"}}},
      // Malformed bytes stay in the text and never break the split.
      {"\xFF\U0001F600\xC3", {{K::Text, "\xFF"}, {K::Emoji, "\U0001F600"}, {K::Text, "\xC3"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(segments(c.text), c.segments) << c.text;
}

TEST(EmojiSegments, EmojiOnlyCount) {
  struct Case {
    std::string_view text;
    std::optional<size_t> count;
  };
  const Case cases[] = {
      {"  \U0001F600 \U0001F600\n", 2}, {"\U0001F600a", std::nullopt}, {"   ", std::nullopt},
      {"", std::nullopt},               {"\u3000\U0001F44D\U0001F3FD", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(emoji_only_count(c.text), c.count) << c.text;
}

TEST(EmojiSegments, EveryEmojiOfTheDataSetIsOneEmojiSegment) {
  auto table = emoji_table();
  ASSERT_GT(table.size(), 3000u);
  size_t checked = 0;
  for (const auto& e : table) {
    // Components (skin tones, hair styles) are not shown on their own as emoji sequences.
    if (e.component) continue;
    auto s = segments(e.text);
    ASSERT_EQ(s.size(), 1u) << e.name;
    EXPECT_EQ(s[0].kind, K::Emoji) << e.name;
    ++checked;
  }
  EXPECT_GT(checked, 3000u);
  EXPECT_EQ(emoji_groups()[table.front().group], "Smileys & Emotion");
  EXPECT_EQ(table.front().name, "grinning face");
}

}  // namespace
}  // namespace tandrel::emoji
