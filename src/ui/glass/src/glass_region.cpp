#include "velmora/ui/glass_region.h"

namespace velmora::ui {

void register_glass_region(platform::gui::Ui& ui, platform::gui::Id id, platform::gui::Rect rect, float corner_radius,
                           platform::gui::Color32 tint) {
  platform::gui::Context& ctx = ui.ctx();
  ctx.insert_temp(id, GlassRegion{rect, ui.clip_rect(), ctx.frame_nr(), corner_radius, tint});
}

std::optional<GlassRegion> glass_region(platform::gui::Context& ctx, platform::gui::Id id) {
  return ctx.get_temp<GlassRegion>(id);
}

std::optional<GlassRegion> current_glass_region(platform::gui::Context& ctx, platform::gui::Id id) {
  auto region = glass_region(ctx, id);
  if (region && region->frame != ctx.frame_nr()) return std::nullopt;
  return region;
}

}  // namespace velmora::ui
