// Locale names as the system or the environment gives them, in the tag form (zh-Hant-TW) or the
// environment form with an encoding or a modifier (en_US.UTF-8, sr_RS@latin), split into their language,
// script and region, in lower case. Pieces are told apart by their length alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tandrel::locale {

struct LocaleTag {
  std::string language;               // never empty
  std::optional<std::string> script;  // 4 bytes
  std::optional<std::string> region;  // 2 or 3 bytes
  bool operator==(const LocaleTag&) const = default;
};

// Nothing when the text holds no language.
[[nodiscard]] std::optional<LocaleTag> parse_locale_tag(std::string_view text);

}  // namespace tandrel::locale
