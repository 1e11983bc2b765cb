#include "tandrel/shell/font_settings.h"

#include <mutex>

namespace tandrel::shell {
namespace {

std::mutex g_mutex;
std::optional<FontSettings> g_current;

}  // namespace

FontSettings current_font_settings() {
  const std::lock_guard lock(g_mutex);
  if (!g_current) g_current = FontSettings{};
  return *g_current;
}

std::string FontSettingsWatchError::message() const {
  switch (kind) {
    case Kind::Unsupported:
      return "font settings cannot be watched on this platform";
    case Kind::Portal:
      return "desktop portal unavailable: " + detail;
    case Kind::Thread:
      return "cannot start the font settings thread: " + detail;
  }
  return "unknown font settings error";
}

std::expected<void, FontSettingsWatchError> watch_font_settings() {
  return std::unexpected(FontSettingsWatchError{FontSettingsWatchError::Kind::Unsupported, {}});
}

FontRenderOverrides font_render_overrides(const FontSettings& settings) {
  FontRenderOverrides o;
  if (settings.flag1) o.first = std::pair{true, true};
  o.second = settings.flag4;
  o.third = settings.flag2;
  return o;
}

}  // namespace tandrel::shell
