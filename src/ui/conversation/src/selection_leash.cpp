#include "velmora/ui/conversation/selection_leash.h"

#include <algorithm>
#include <cmath>

namespace velmora::ui::conversation {
namespace {

namespace gui = platform::gui;

bool outside(gui::Rect r, gui::Pos2 p) {
  // A position that is not a number fails every comparison and counts as outside.
  return !(p.x >= r.min.x && p.x <= r.max.x && p.y >= r.min.y && p.y <= r.max.y);
}

gui::Pos2 clamp_into(gui::Rect r, gui::Pos2 p) {
  const gui::Rect c{{r.min.x + 2, r.min.y + 2}, {r.max.x - 18, r.max.y - 2}};
  // Too small a viewport leaves that axis as it was.
  if (c.min.x <= c.max.x) p.x = std::min(c.max.x, std::max(c.min.x, p.x));
  if (c.min.y <= c.max.y) p.y = std::min(c.max.y, std::max(c.min.y, p.y));
  return p;
}

}  // namespace

void SelectionLeash::leash(std::vector<gui::Event>& events, gui::Rect r, float grab) {
  bool d = drag_active_;
  std::vector<bool> drop(events.size(), false);
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto& e = events[i];
    if (auto* moved = std::get_if<gui::PointerMovedEvent>(&e)) {
      if (d && outside(r, moved->pos)) moved->pos = clamp_into(r, moved->pos);
    } else if (auto* button = std::get_if<gui::PointerButtonEvent>(&e)) {
      if (button->button != gui::PointerButton::Primary) continue;
      if (button->pressed) {
        const gui::Pos2 p = button->pos;
        d = !outside(r, p) && p.x < r.max.x - 16 && p.x >= r.min.x + grab;
        drag_active_ = d;
      } else {
        if (d && outside(r, button->pos)) button->pos = clamp_into(r, button->pos);
        d = false;
        drag_active_ = false;
      }
    } else if (std::holds_alternative<gui::PointerGoneEvent>(e)) {
      drop[i] = d;
    }
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (drop[i]) continue;
    if (kept != i) events[kept] = std::move(events[i]);  // never onto itself: that would empty a text event
    ++kept;
  }
  events.resize(kept);
}

void SelectionLeash::input_hook(gui::Context& ctx, gui::RawInput& raw) {
  std::optional<gui::Rect> r;
  {
    std::lock_guard lock(viewport_->mutex);
    r = viewport_->rect;
  }
  if (!r) {
    drag_active_ = false;
    return;
  }
  leash(raw.events, *r, ctx.style().interaction.resize_grab_radius_side);
}

void install_selection_leash(gui::Context& ctx, const std::shared_ptr<app::LeashViewport>& viewport) {
  const gui::Id installed = gui::Id::make("velmora-selection-leash");
  if (ctx.get_temp<bool>(installed)) return;
  (void)ctx.add_plugin(std::make_shared<SelectionLeash>(viewport));
  ctx.insert_temp(installed, true);
}

void store_leash_viewport(app::LeashViewport& cell, gui::Rect viewport) {
  std::lock_guard lock(cell.mutex);
  cell.rect = viewport;
}

}  // namespace velmora::ui::conversation
