// Which user-perceived characters are drawn as colour emoji: the test of one grapheme, the split of a
// text into text runs and single emoji (borrowed slices, one pass), and the count of emoji in a text made
// of nothing but emoji and white space.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace tandrel::emoji {

struct Segment {
  enum class Kind : uint8_t { Text = 0, Emoji = 1 };
  Kind kind = Kind::Text;
  std::string_view text;  // a slice of the input
  bool operator==(const Segment&) const = default;
};

bool is_emoji(std::string_view grapheme);
// Joined in order the segments give back the input; an emoji segment is one extended grapheme cluster;
// text segments are never empty and never adjacent.
std::vector<Segment> segments(std::string_view text);
std::optional<size_t> emoji_only_count(std::string_view text);

}  // namespace tandrel::emoji
