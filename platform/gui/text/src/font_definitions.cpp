#include "platform/gui/text/font_definitions.h"

#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <hb-ot.h>
#include <hb.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

namespace platform::gui {
namespace {

struct Mapping {
  void* addr = nullptr;
  size_t size = 0;
  ~Mapping() {
    if (addr != nullptr) munmap(addr, size);
  }
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "Noto Sans Arabic" -> "noto-sans-arabic".
std::string font_name_of(std::string_view family) {
  std::string out = lower(family);
  std::replace(out.begin(), out.end(), ' ', '-');
  return out;
}

struct FoundFace {
  std::string path;
  uint32_t index = 0;
};

// The regular upright face of exactly this family, or none (fontconfig would otherwise substitute).
std::optional<FoundFace> find_family(FcConfig* config, const std::string& family) {
  FcPattern* pat = FcPatternCreate();
  FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(pat, FC_WEIGHT, FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pat, FC_SLANT, FC_SLANT_ROMAN);
  FcPatternAddInteger(pat, FC_WIDTH, FC_WIDTH_NORMAL);
  FcConfigSubstitute(config, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, pat, &result);
  FcPatternDestroy(pat);
  if (match == nullptr) return std::nullopt;
  std::optional<FoundFace> out;
  FcChar8* got_family = nullptr;
  FcChar8* file = nullptr;
  int index = 0;
  if (FcPatternGetString(match, FC_FAMILY, 0, &got_family) == FcResultMatch &&
      FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch &&
      lower(reinterpret_cast<const char*>(got_family)) == lower(family)) {
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
    out = FoundFace{reinterpret_cast<const char*>(file), uint32_t(std::max(index, 0))};
  }
  FcPatternDestroy(match);
  return out;
}

// Proportional and monospace faces, then one fallback per script, symbols and emoji. Emoji come before the
// broad symbol fonts so characters with emoji presentation find the colour face first.
constexpr const char* kProportional[] = {"Noto Sans", "DejaVu Sans"};
constexpr const char* kMonospace[] = {"DejaVu Sans Mono", "Noto Sans Mono"};
constexpr const char* kFallbacks[] = {
    "Noto Sans Arabic",   "Noto Sans Hebrew",   "Noto Sans Devanagari", "Noto Sans Bengali",  "Noto Sans Gurmukhi",
    "Noto Sans Gujarati", "Noto Sans Tamil",    "Noto Sans Telugu",     "Noto Sans Kannada",  "Noto Sans Malayalam",
    "Noto Sans Sinhala",  "Noto Sans Thai",     "Noto Sans Lao",        "Noto Sans Khmer",    "Noto Sans Myanmar",
    "Noto Sans Armenian", "Noto Sans Georgian", "Noto Sans Ethiopic",   "Noto Sans Cherokee", "Noto Sans Yi",
    "Noto Sans Javanese", "Noto Sans CJK SC",   "Noto Sans CJK JP",     "Noto Sans Math",     "Noto Color Emoji",
    "Noto Sans Symbols",  "Noto Sans Symbols2", "DejaVu Sans",
};

FontDefinitions build_defaults() {
  FontDefinitions defs = FontDefinitions::empty();
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (config == nullptr) return defs;
  auto add = [&](const char* family) -> std::optional<std::string> {
    std::string name = font_name_of(family);
    if (defs.font_data.contains(name)) return name;
    auto found = find_family(config, family);
    if (!found) return std::nullopt;
    auto data = FontData::from_file(found->path);
    if (!data) return std::nullopt;
    data->index = found->index;
    defs.font_data.emplace(name, std::move(*data));
    return name;
  };
  auto& prop = defs.families[FontFamily::proportional()];
  auto& mono = defs.families[FontFamily::monospace()];
  for (const char* f : kProportional) {
    if (auto n = add(f)) prop.push_back(*n);
  }
  for (const char* f : kMonospace) {
    if (auto n = add(f)) mono.push_back(*n);
  }
  for (const char* f : kFallbacks) {
    auto n = add(f);
    if (!n) continue;
    for (auto* list : {&prop, &mono}) {
      if (std::find(list->begin(), list->end(), *n) == list->end()) list->push_back(*n);
    }
  }
  FcConfigDestroy(config);
  return defs;
}

}  // namespace

std::string_view message(FontError e) {
  switch (e) {
    case FontError::NotFound:
      return "font file not found";
    case FontError::Unreadable:
      return "font file cannot be read";
    case FontError::NotAFont:
      return "not a font";
    case FontError::NoSuchFace:
      return "the font has no face with that index";
  }
  return "unknown font error";
}

FontData FontData::from_owned(std::vector<uint8_t> bytes) {
  auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  FontData d;
  d.bytes_ = *owned;
  d.keeper_ = std::move(owned);
  return d;
}

FontData FontData::from_static(std::span<const uint8_t> bytes) {
  FontData d;
  d.bytes_ = bytes;
  return d;
}

std::expected<FontData, FontError> FontData::from_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno == ENOENT ? FontError::NotFound : FontError::Unreadable);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    close(fd);
    return std::unexpected(FontError::Unreadable);
  }
  auto map = std::make_shared<Mapping>();
  map->size = size_t(st.st_size);
  void* addr = mmap(nullptr, map->size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (addr == MAP_FAILED) return std::unexpected(FontError::Unreadable);
  map->addr = addr;
  FontData d;
  d.bytes_ = {static_cast<const uint8_t*>(addr), map->size};
  d.keeper_ = std::move(map);
  return d;
}

bool FontData::operator==(const FontData& o) const {
  return bytes_.data() == o.bytes_.data() && bytes_.size() == o.bytes_.size() && index == o.index &&
         variations == o.variations && tweak == o.tweak && render == o.render;
}

FontDefinitions FontDefinitions::empty() {
  FontDefinitions d;
  d.families[FontFamily::proportional()];
  d.families[FontFamily::monospace()];
  return d;
}

FontDefinitions FontDefinitions::default_definitions() {
  // Fontconfig's scan and the file mappings are done once; copies share the mapped bytes.
  static std::once_flag once;
  static FontDefinitions* defaults = nullptr;
  std::call_once(once, [] { defaults = new FontDefinitions(build_defaults()); });
  return *defaults;
}

std::expected<FontFaceInfo, FontError> inspect_font(std::span<const uint8_t> bytes, uint32_t index) {
  if (bytes.size() < 12) return std::unexpected(FontError::NotAFont);
  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()), unsigned(bytes.size()),
                                   HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  unsigned faces = hb_face_count(blob);
  if (faces == 0) {
    hb_blob_destroy(blob);
    return std::unexpected(FontError::NotAFont);
  }
  if (index >= faces) {
    hb_blob_destroy(blob);
    return std::unexpected(FontError::NoSuchFace);
  }
  hb_face_t* face = hb_face_create(blob, index);
  hb_blob_destroy(blob);
  FontFaceInfo info;
  info.num_faces = faces;
  info.glyph_count = hb_face_get_glyph_count(face);
  info.units_per_em = hb_face_get_upem(face);
  info.color = hb_ot_color_has_png(face) || hb_ot_color_has_layers(face) || hb_ot_color_has_svg(face);
  info.variable = hb_ot_var_has_data(face);
  char name[256];
  unsigned len = sizeof name;
  if (hb_ot_name_get_utf8(face, HB_OT_NAME_ID_FONT_FAMILY, hb_language_from_string("en", -1), &len, name) > 0 ||
      (len = sizeof name, hb_ot_name_get_utf8(face, HB_OT_NAME_ID_FONT_FAMILY, HB_LANGUAGE_INVALID, &len, name) > 0)) {
    info.family_name = name;
  }
  hb_face_destroy(face);
  if (info.glyph_count == 0) return std::unexpected(FontError::NotAFont);
  return info;
}

}  // namespace platform::gui
