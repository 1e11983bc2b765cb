// Test helper: checks a rendering of the form <prefix><16 lower-case hex digits><suffix>.
#pragma once

#include <string_view>

namespace zadazi::binary {

inline bool is_tagged(std::string_view s, std::string_view prefix, std::string_view suffix) {
  if (s.size() != prefix.size() + 16 + suffix.size()) return false;
  if (!s.starts_with(prefix) || !s.ends_with(suffix)) return false;
  for (char c : s.substr(prefix.size(), 16)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace zadazi::binary
