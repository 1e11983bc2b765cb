#include "platform/gui/text/fonts.h"

#include <unordered_map>

#include "engine.h"
#include "platform/gui/text/text_util.h"

namespace platform::gui {

struct Fonts::Impl {
  struct CacheEntry {
    std::shared_ptr<const Galley> galley;
    uint64_t last_used = 0;
  };

  Impl(FontDefinitions defs, float ppp, TextRenderOptions options) : engine(std::move(defs), ppp, options) {}

  std::shared_ptr<const Galley> layout(LayoutJob job) {
    uint64_t h = hash_layout_job(job);
    auto it = cache.find(h);
    if (it != cache.end() && it->second.galley->job && *it->second.galley->job == job) {
      it->second.last_used = pass_nr;
      ++hits;
      return it->second.galley;
    }
    ++layouts;
    auto galley = engine.layout(std::make_shared<const LayoutJob>(std::move(job)));
    cache[h] = {galley, pass_nr};
    return galley;
  }

  text_internal::Engine engine;
  std::unordered_map<uint64_t, CacheEntry> cache;
  uint64_t pass_nr = 1;
  uint64_t layouts = 0, hits = 0;
};

Fonts::Fonts(FontDefinitions definitions, float pixels_per_point, TextRenderOptions options)
    : impl_(std::make_unique<Impl>(std::move(definitions), pixels_per_point, options)) {}

Fonts::~Fonts() = default;

float Fonts::pixels_per_point() const {
  std::lock_guard lock(mu_);
  return impl_->engine.ppp;
}

TextRenderOptions Fonts::render_options() const {
  std::lock_guard lock(mu_);
  return impl_->engine.options;
}

const FontDefinitions& Fonts::definitions() const { return impl_->engine.defs; }

std::shared_ptr<const Galley> Fonts::layout_job(LayoutJob job) {
  std::lock_guard lock(mu_);
  return impl_->layout(std::move(job));
}

std::shared_ptr<const Galley> Fonts::layout(std::string text, FontId font, Color32 color, float wrap_width) {
  return layout_job(LayoutJob::simple(std::move(text), std::move(font), color, wrap_width));
}

std::shared_ptr<const Galley> Fonts::layout_no_wrap(std::string text, FontId font, Color32 color) {
  return layout_job(LayoutJob::simple(std::move(text), std::move(font), color, std::numeric_limits<float>::infinity()));
}

std::shared_ptr<const Galley> Fonts::layout_delayed_color(std::string text, FontId font, float wrap_width) {
  return layout_job(LayoutJob::simple(std::move(text), std::move(font), Color32::placeholder(), wrap_width));
}

FontMetrics Fonts::metrics(const FontId& font) {
  std::lock_guard lock(mu_);
  return impl_->engine.metrics(font);
}

float Fonts::row_height(const FontId& font) { return metrics(font).row_height; }

float Fonts::glyph_width(const FontId& font, char32_t c) {
  auto g = layout_no_wrap(text::to_utf8(c), font, Color32::placeholder());
  if (g->rows.empty() || !g->rows[0].row || g->rows[0].row->glyphs.empty()) return 0.0f;
  return g->rows[0].row->glyphs[0].advance_width;
}

bool Fonts::has_glyph(const FontId& font, char32_t c) {
  std::lock_guard lock(mu_);
  auto& engine = impl_->engine;
  return engine.resolve(engine.chain(font.family), c, false) >= 0;
}

void Fonts::begin_pass(float pixels_per_point, TextRenderOptions options) {
  std::lock_guard lock(mu_);
  auto& engine = impl_->engine;
  if (pixels_per_point <= 0) pixels_per_point = 1.0f;
  bool changed = pixels_per_point != engine.ppp || options != engine.options;
  if (changed || engine.atlas_full) {
    // Galleys hold atlas places and pixel-snapped positions of the old settings.
    engine.ppp = pixels_per_point;
    engine.options = options;
    if (engine.atlas_full) engine.reset_atlas();
    impl_->cache.clear();
  }
  ++impl_->pass_nr;
  // Keep what the previous pass used; a galley unused for a whole pass is gone.
  std::erase_if(impl_->cache, [&](const auto& kv) { return kv.second.last_used + 1 < impl_->pass_nr; });
}

std::optional<ImageDelta> Fonts::take_atlas_delta() {
  std::lock_guard lock(mu_);
  auto d = impl_->engine.atlas.take_delta();
  if (d) ++impl_->engine.atlas_uploads;
  return d;
}

std::array<size_t, 2> Fonts::atlas_size() const {
  std::lock_guard lock(mu_);
  return impl_->engine.atlas.size();
}

FontsStats Fonts::stats() const {
  std::lock_guard lock(mu_);
  FontsStats s;
  s.cached_galleys = impl_->cache.size();
  s.cached_clusters = impl_->engine.clusters.size();
  s.layouts = impl_->layouts;
  s.cache_hits = impl_->hits;
  s.atlas_uploads = impl_->engine.atlas_uploads;
  s.atlas_size = impl_->engine.atlas.size();
  s.atlas_fill = impl_->engine.atlas.fill();
  return s;
}

void Fonts::clear_cache() {
  std::lock_guard lock(mu_);
  impl_->cache.clear();
}

}  // namespace platform::gui
