// The emoji of the Unicode emoji data set this build was made with: every fully-qualified emoji and every
// component (skin tones, hair styles), in the data set's order, with its name, group and subgroup. The
// table is compiled from the data at build time; nothing is read at run time.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tandrel::emoji {

struct EmojiEntry {
  std::string_view text;  // UTF-8, the full sequence
  std::string_view name;  // "grinning face"
  uint16_t group = 0;     // index into emoji_groups()
  uint16_t subgroup = 0;  // index into emoji_subgroups()
  bool component = false;
};

std::span<const EmojiEntry> emoji_table();
std::span<const std::string_view> emoji_groups();
std::span<const std::string_view> emoji_subgroups();

}  // namespace tandrel::emoji
