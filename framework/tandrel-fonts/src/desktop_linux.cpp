// The desktop's font folders and interface family, as fontconfig knows them.
#include <fontconfig/fontconfig.h>

#include <cstdlib>

#include "tandrel/fonts/system.h"

namespace tandrel::fonts::system {

std::vector<std::filesystem::path> font_folders() {
  std::vector<std::filesystem::path> configured;
  if (FcConfig* config = FcInitLoadConfig()) {
    // Without the fonts loaded this is exactly the configured <dir> list, not its sub-folders.
    FcStrList* dirs = FcConfigGetFontDirs(config);
    while (FcChar8* d = FcStrListNext(dirs)) configured.emplace_back(reinterpret_cast<const char*>(d));
    FcStrListDone(dirs);
    FcConfigDestroy(config);
  }
  if (configured.empty()) configured = {"/usr/share/fonts", "/usr/local/share/fonts"};
  std::optional<std::filesystem::path> user;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') {
    user = std::filesystem::path(data) / "fonts";
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    user = std::filesystem::path(home) / ".local/share/fonts";
  }
  return font_folders_from(configured, user);
}

std::optional<std::string> desktop_message_font() {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (config == nullptr) return std::nullopt;
  std::optional<std::string> out;
  FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>("system-ui"));
  FcConfigSubstitute(config, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult result = FcResultNoMatch;
  if (FcPattern* match = FcFontMatch(config, pat, &result)) {
    FcChar8* family = nullptr;
    if (FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch && family != nullptr && *family != 0) {
      out = reinterpret_cast<const char*>(family);
    }
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pat);
  FcConfigDestroy(config);
  return out;
}

}  // namespace tandrel::fonts::system
