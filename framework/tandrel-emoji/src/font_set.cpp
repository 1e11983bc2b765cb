#include <hb.h>

#include <chrono>
#include <mutex>

#include "platform/gui/text/font_definitions.h"
#include "platform/log/log.h"
#include "src/bitmaps.h"
#include "tandrel/emoji/fonts.h"
#include "tandrel/emoji/raster.h"
#include "tandrel/emoji/system.h"

namespace tandrel::emoji {
namespace {

constexpr std::string_view kTarget = "tandrel_emoji";
constexpr std::string_view kGrinning = "\U0001F600";

struct ConfigCell {
  std::once_flag once;
  EmojiConfig value;
};
ConfigCell& config_cell() {
  static ConfigCell* cell = new ConfigCell;
  return *cell;
}

std::string source_name(const EmojiSource& s) {
  if (std::holds_alternative<SystemSource>(s)) {
    const auto& g = system::emoji_graphics();
    return g.font ? g.font->name : std::string("system");
  }
  return std::get<std::shared_ptr<const ColourFont>>(s)->name;
}

}  // namespace

std::string_view message(FontRefusal r) {
  switch (r) {
    case FontRefusal::NotAFont:
      return "not a font";
    case FontRefusal::NoBitmapStrikes:
      return "no bitmap strikes";
    case FontRefusal::NoEmoji:
      return "no emoji";
    case FontRefusal::NoColourBitmaps:
      return "no colour bitmaps";
  }
  return "not a font";
}

std::expected<std::shared_ptr<const ColourFont>, FontRefusal> load_colour_font(std::span<const uint8_t> data,
                                                                              std::string name) {
  using fonts::sfnt::tag;
  auto face = fonts::sfnt::Face::open(data, 0);
  if (!face || face->table(tag("head")).size() < 54) return std::unexpected(FontRefusal::NotAFont);
  auto set = emoji_internal::strike_set(*face);
  if (!emoji_internal::strike_list_fits(*face, set)) return std::unexpected(FontRefusal::NoBitmapStrikes);

  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(data.data()), unsigned(data.size()),
                                   HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  std::shared_ptr<hb_face_t> shaping(hb_face_create(blob, 0), hb_face_destroy);
  hb_blob_destroy(blob);
  hb_codepoint_t glyph = 0;
  {
    hb_font_t* font = hb_font_create(shaping.get());
    bool mapped = face->table(tag("cmap")).size() >= 4 && hb_font_get_nominal_glyph(font, 0x1F600, &glyph) && glyph != 0;
    hb_font_destroy(font);
    if (!mapped) return std::unexpected(FontRefusal::NoEmoji);
  }
  auto bitmap = emoji_internal::lookup_bitmap(data, 0, *face, glyph, 64.0f);
  if (!bitmap || !bitmap->colour) return std::unexpected(FontRefusal::NoColourBitmaps);

  auto out = std::make_shared<ColourFont>();
  out->data = data;
  out->index = 0;
  out->name = std::move(name);
  out->baseline_shift = set == emoji_internal::StrikeSet::Sbix && face->table(tag("maxp")).size() >= 6 ? 0.125f : 0.0f;
  out->shaping = std::move(shaping);
  return out;
}

void EmojiConfig::set(EmojiConfig config) {
  auto& cell = config_cell();
  std::call_once(cell.once, [&] { cell.value = std::move(config); });
}

const EmojiConfig& EmojiConfig::get() {
  auto& cell = config_cell();
  std::call_once(cell.once, [] {});
  return cell.value;
}

EmojiFonts EmojiFonts::load(const EmojiConfig& config) {
  auto start = std::chrono::steady_clock::now();
  EmojiFonts fonts;
  if (config.system_font_first && !system::emoji_graphics().is_empty() &&
      system::rasterize_system(kGrinning, 32).has_value()) {
    fonts.sources.emplace_back(SystemSource{});
  }
  if (config.font_data) {
    auto font = load_colour_font(*config.font_data, "bundled");
    if (font) {
      fonts.sources.emplace_back(std::move(*font));
    } else {
      platform::log::warn(kTarget, "the bundled emoji font is unusable: {}", message(font.error()));
    }
  }
  if (auto* logger = platform::log::logger(); platform::log::level_admitted(platform::log::Level::Info) && logger &&
                                             logger->enabled(platform::log::Level::Info, kTarget)) {
    std::string names;
    for (const auto& s : fonts.sources) names += (names.empty() ? "" : ", then ") + source_name(s);
    float ms = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start).count();
    platform::log::info(kTarget, "colour emoji from {} ({:.1f} ms)", names.empty() ? std::string("nowhere") : names, ms);
  }
  fonts.synchronous = config.synchronous;
  if (auto picture = raster::rasterize(fonts, kGrinning, 72)) {
    fonts.aspect = float(picture->width) / float(picture->height);
  }
  return fonts;
}

const EmojiFonts& EmojiFonts::get() {
  static const EmojiFonts* fonts = new EmojiFonts(load(EmojiConfig::get()));
  return *fonts;
}

std::optional<std::span<const uint8_t>> bundled_font() {
  static const std::optional<platform::gui::FontData>* font = [] {
    auto data = platform::gui::FontData::from_file(VELMORA_BUNDLED_EMOJI_FONT);
    return new std::optional<platform::gui::FontData>(data ? std::optional(std::move(*data)) : std::nullopt);
  }();
  if (!*font) return std::nullopt;
  return (*font)->bytes();
}

}  // namespace tandrel::emoji
