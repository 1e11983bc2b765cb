// Fonts: the text engine of one context. Lays out jobs into galleys (shaping each run with HarfBuzz, one
// glyph per character, wrapping at ICU line breaks, eliding with the overflow character), rasterises glyph
// clusters with FreeType into a dynamic atlas (texture 0), and caches: a job laid out again while its
// galley is still in use returns the very same galley object. Thread-safe; every call takes the engine's
// lock, so a layout never sees a half-updated atlas.
//
// Frame bookkeeping: begin_pass() evicts galleys not used since the previous pass and applies a new
// pixels-per-point or render options; take_atlas_delta() hands the atlas pixels changed since the last call
// to whoever uploads texture 0.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/gui/core/galley.h"
#include "platform/gui/core/texture.h"
#include "platform/gui/text/font_definitions.h"

namespace platform::gui {

// In points at the font's size (tweak scale included), rounded to the pixel grid as rows use them.
struct FontMetrics {
  float ascent = 0;   // above the baseline, positive
  float descent = 0;  // below the baseline, negative
  float line_gap = 0;
  float row_height = 0;  // ascent - descent + line gap
};

struct FontsStats {
  size_t cached_galleys = 0;
  size_t cached_clusters = 0;
  uint64_t layouts = 0;     // jobs laid out (cache misses)
  uint64_t cache_hits = 0;  // jobs answered from the cache
  uint64_t atlas_uploads = 0;
  std::array<size_t, 2> atlas_size{0, 0};
  float atlas_fill = 0;  // fraction of the largest atlas in use
};

class Fonts {
 public:
  explicit Fonts(FontDefinitions definitions, float pixels_per_point = 1.0f, TextRenderOptions options = {});
  ~Fonts();
  Fonts(const Fonts&) = delete;
  Fonts& operator=(const Fonts&) = delete;

  float pixels_per_point() const;
  TextRenderOptions render_options() const;
  const FontDefinitions& definitions() const;

  std::shared_ptr<const Galley> layout_job(LayoutJob job);
  std::shared_ptr<const Galley> layout(std::string text, FontId font, Color32 color, float wrap_width);
  std::shared_ptr<const Galley> layout_no_wrap(std::string text, FontId font, Color32 color);
  // Glyphs in the placeholder colour: the text shape's fallback colour decides.
  std::shared_ptr<const Galley> layout_delayed_color(std::string text, FontId font, float wrap_width);

  FontMetrics metrics(const FontId& font);
  float row_height(const FontId& font);
  // Advance of one character on its own (its fallback font's when the family's first lacks it).
  float glyph_width(const FontId& font, char32_t c);
  // True when some font of the family has the character.
  bool has_glyph(const FontId& font, char32_t c);

  void begin_pass(float pixels_per_point, TextRenderOptions options);
  std::optional<ImageDelta> take_atlas_delta();
  std::array<size_t, 2> atlas_size() const;
  FontsStats stats() const;
  void clear_cache();

 private:
  struct Impl;
  mutable std::mutex mu_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::gui
