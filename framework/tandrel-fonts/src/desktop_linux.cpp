// The desktop's font folders and interface family, as fontconfig knows them.
#include <fontconfig/fontconfig.h>

#include "tandrel/file/folders.h"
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
  // The data folders' fonts too: fontconfig's file may not name them (a sandbox's /app/share, a
  // configuration that lists only /usr/share/fonts), and repeats are dropped below.
  for (const auto& dir : file::data_dirs()) configured.push_back(dir / "fonts");
  std::optional<std::filesystem::path> user;
  if (auto home = file::data_home()) user = *home / "fonts";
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
