// The system's colour emoji font through fontconfig: the face it prefers for the "emoji" family among the
// colour fonts installed.
#include <fontconfig/fontconfig.h>
#include <hb.h>
#include <unicode/utf8.h>

#include <mutex>

#include "platform/gui/text/font_definitions.h"
#include "tandrel/emoji/raster.h"
#include "tandrel/emoji/system.h"

namespace tandrel::emoji::system {
namespace {

struct SystemFont {
  std::optional<platform::gui::FontData> mapping;  // kept for the process
  std::shared_ptr<const ColourFont> font;
};

SystemFont find_system_font() {
  SystemFont out;
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (config == nullptr) return out;
  FcPattern* pat = FcPatternCreate();
  FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>("emoji"));
  FcPatternAddBool(pat, FC_COLOR, FcTrue);
  FcConfigSubstitute(config, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, pat, &result);
  FcPatternDestroy(pat);
  FcChar8* file = nullptr;
  FcChar8* family = nullptr;
  FcBool colour = FcFalse;
  int index = 0;
  if (match != nullptr && FcPatternGetBool(match, FC_COLOR, 0, &colour) == FcResultMatch && colour &&
      FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch &&
      FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch) {
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
    auto data = platform::gui::FontData::from_file(reinterpret_cast<const char*>(file));
    if (data && index == 0) {
      if (auto font = load_colour_font(data->bytes(), reinterpret_cast<const char*>(family))) {
        out.mapping = std::move(*data);
        out.font = std::move(*font);
      }
    }
  }
  if (match != nullptr) FcPatternDestroy(match);
  FcConfigDestroy(config);
  return out;
}

const SystemFont& system_font() {
  static const SystemFont* font = new SystemFont(find_system_font());
  return *font;
}

float probe_advance(const ColourFont& font) {
  hb_font_t* hb = hb_font_create(font.shaping.get());
  hb_buffer_t* buf = hb_buffer_create();
  hb_buffer_add_utf8(buf, "\U0001F600", -1, 0, -1);
  hb_buffer_guess_segment_properties(buf);
  hb_shape(hb, buf, nullptr, 0);
  unsigned n = 0;
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
  int64_t sum = 0;
  for (unsigned i = 0; i < n; ++i) sum += pos[i].x_advance;
  unsigned upem = hb_face_get_upem(font.shaping.get());
  hb_buffer_destroy(buf);
  hb_font_destroy(hb);
  return upem == 0 ? 0.0f : float(sum) / float(upem) * 100.0f;
}

}  // namespace

const EmojiGraphics& emoji_graphics() {
  thread_local const EmojiGraphics graphics = [] {
    EmojiGraphics g;
    g.font = system_font().font;
    if (g.font) g.probe_advance = probe_advance(*g.font);
    return g;
  }();
  return graphics;
}

std::optional<EmojiPicture> rasterize_system(std::string_view text, uint32_t size) {
  for (int32_t i = 0; i < int32_t(text.size());) {
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, int32_t(text.size()), c);
    if (c >= 0xE0020 && c <= 0xE007F) return std::nullopt;
  }
  const EmojiGraphics& g = emoji_graphics();
  if (g.is_empty()) return std::nullopt;
  return raster::rasterize_font(*g.font, text, size);
}

}  // namespace tandrel::emoji::system
