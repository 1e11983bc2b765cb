// The desktop's font rendering flags as the toolkit's fonts use them. This desktop offers no way to
// follow them, so the defaults (all on) are what every reader gets.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace tandrel::shell {

struct FontSettings {
  bool flag1 = true;
  bool flag2 = true;
  bool flag3 = true;
  bool flag4 = true;
  bool operator==(const FontSettings&) const = default;
};

[[nodiscard]] FontSettings current_font_settings();

struct FontSettingsWatchError {
  enum class Kind { Unsupported, Portal, Thread };
  Kind kind = Kind::Unsupported;
  std::string detail;  // the portal's reason or the thread start's error
  [[nodiscard]] std::string message() const;
};

// Following the desktop's font settings: Unsupported on this desktop.
[[nodiscard]] std::expected<void, FontSettingsWatchError> watch_font_settings();

// The three per-font overrides of the toolkit's text rendering that the settings fix (none: the toolkit's
// global option applies to that font).
struct FontRenderOverrides {
  std::optional<std::pair<bool, bool>> first;
  std::optional<bool> second;
  std::optional<bool> third;
  bool operator==(const FontRenderOverrides&) const = default;
};
[[nodiscard]] FontRenderOverrides font_render_overrides(const FontSettings& settings);

}  // namespace tandrel::shell
