#include <algorithm>

#include "platform/gui/layout/scroll_area.h"
#include "velmora/ui/focus.h"

namespace velmora::ui {
namespace {

namespace gui = platform::gui;

const gui::Id kNavigationFlag = gui::Id::make("velmora::ui::keyboard_navigation");

struct FrameStamp {
  std::uint64_t frame = 0;
};

bool is_navigation_key(gui::Key key, bool arrows_too) {
  using gui::Key;
  if (key == Key::Tab) return true;
  if (!arrows_too) return false;
  switch (key) {
    case Key::ArrowDown:
    case Key::ArrowLeft:
    case Key::ArrowRight:
    case Key::ArrowUp:
    case Key::Home:
    case Key::End:
    case Key::PageUp:
    case Key::PageDown:
      return true;
    default:
      return false;
  }
}

struct PassInput {
  bool navigation_key = false;
  bool pointer_pressed = false;
};

PassInput scan_input(gui::Context& ctx) {
  const auto focused = ctx.focused();
  const bool arrows_too = focused && has_fresh_frame_stamp(ctx, *focused);
  return ctx.input_mut([&](gui::InputState& input) {
    PassInput seen;
    for (const gui::Event& e : input.events()) {
      if (const auto* k = std::get_if<gui::KeyEvent>(&e); k && k->pressed && is_navigation_key(k->key, arrows_too))
        seen.navigation_key = true;
      if (const auto* b = std::get_if<gui::PointerButtonEvent>(&e); b && b->pressed) seen.pointer_pressed = true;
    }
    return seen;
  });
}

}  // namespace

void stamp_frame(gui::Context& ctx, gui::Id id) { ctx.insert_temp(id, FrameStamp{ctx.frame_nr()}); }

bool has_fresh_frame_stamp(gui::Context& ctx, gui::Id id) {
  auto stamp = ctx.get_temp<FrameStamp>(id);
  return stamp && stamp->frame + 1 >= ctx.frame_nr();
}

void update_keyboard_navigation(gui::Context& ctx) {
  const PassInput seen = scan_input(ctx);
  const bool flag = seen.navigation_key || (!seen.pointer_pressed && keyboard_navigation_flag(ctx));
  ctx.insert_temp(kNavigationFlag, flag);
}

bool keyboard_navigation_flag(gui::Context& ctx) { return ctx.get_temp<bool>(kNavigationFlag).value_or(false); }

bool keyboard_navigation_active(gui::Context& ctx) {
  if (keyboard_navigation_flag(ctx)) return true;
  const PassInput seen = scan_input(ctx);
  return !seen.pointer_pressed && seen.navigation_key;
}

void reveal_if_focused(const gui::Response& response, std::optional<gui::Align> align) {
  if (response.ctx == nullptr || !keyboard_navigation_flag(*response.ctx)) return;
  if (!response.has_focus) return;
  if (response.interact_rect == response.rect) return;
  gui::scroll_to_rect(*response.ctx, response.rect.expand(4), align, /*animated=*/false);
}

}  // namespace velmora::ui
