#include <algorithm>
#include <cmath>

#include "velmora/ui/focus.h"
#include "velmora/ui/glass_region.h"

namespace velmora::ui {
namespace {

namespace gui = platform::gui;

const gui::Id kRingRect = gui::Id::make("velmora::ui::focus_ring_rect");
const gui::Id kRingLayer = gui::Id::make("velmora::ui::focus_ring_layer");

std::uint8_t ring_radius(float r) {
  if (!(r > 0)) return 0;
  return static_cast<std::uint8_t>(std::min(std::round(r), 255.0f));
}

}  // namespace

void paint_focus_ring(const tandrel::theme::Palette& palette, gui::Ui& ui) {
  gui::Context& ctx = ui.ctx();
  const auto focused = ctx.focused();
  if (!focused) return;
  const auto widget = ctx.widget_rect(*focused);
  if (!widget) return;
  // A focused text field shows its own caret; the ring is for keyboard travel over other controls.
  const bool text_field = ctx.wants_keyboard_input();
  if (!keyboard_navigation_flag(ctx) && !text_field) return;

  gui::Rect rect;
  gui::Rect clip;
  std::uint8_t radius = 4;
  gui::Color32 colour = palette.accent;
  gui::Painter painter = ctx.layer_painter(widget->layer);
  if (auto region = current_glass_region(ctx, *focused)) {
    rect = region->rect;
    radius = ring_radius(region->corner_radius);
    colour = region->tint == palette.accent ? palette.on_accent : palette.accent;
    clip = region->clip.intersect(painter.clip_rect());
  } else {
    if (has_fresh_frame_stamp(ctx, *focused) || text_field) return;
    rect = widget->rect;
    clip = widget->interact_rect.intersect(painter.clip_rect());
  }
  painter.with_clip_rect(clip).rect_stroke(rect, gui::CornerRadius::same(radius), gui::Stroke{1.0f, colour},
                                           gui::StrokeKind::Inside);
  ctx.insert_temp(kRingRect, rect);
  ctx.insert_temp(kRingLayer, widget->layer);
}

std::optional<FocusRing> last_focus_ring(gui::Context& ctx) {
  auto rect = ctx.get_temp<gui::Rect>(kRingRect);
  auto layer = ctx.get_temp<gui::LayerId>(kRingLayer);
  if (!rect || !layer) return std::nullopt;
  return FocusRing{*rect, *layer};
}

}  // namespace velmora::ui
