#include "tandrel/locale/locale_tag.h"

namespace tandrel::locale {

std::optional<LocaleTag> parse_locale_tag(std::string_view text) {
  std::string lower(text.substr(0, text.find_first_of(".@")));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  std::optional<LocaleTag> tag;
  for (std::size_t start = 0; start <= lower.size();) {
    std::size_t end = lower.find_first_of("_-", start);
    if (end == std::string::npos) end = lower.size();
    const std::string piece = lower.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    if (!tag) {
      tag = LocaleTag{piece, std::nullopt, std::nullopt};
    } else if ((piece.size() == 2 || piece.size() == 3) && !tag->region) {
      tag->region = piece;
    } else if (piece.size() == 4 && !tag->script) {
      tag->script = piece;
    }
  }
  return tag;
}

}  // namespace tandrel::locale
