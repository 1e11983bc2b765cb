#include <algorithm>

#include "velmora/ui/focus.h"

namespace velmora::ui {
namespace {

namespace gui = platform::gui;

const gui::Id kRegistry = gui::Id::make("velmora::ui::tab_controls");

template <typename F>
decltype(auto) with_registry(gui::Context& ctx, F&& f) {
  return ctx.memory_mut(
      [&](gui::Memory& m) { return f(m.data.get_temp_mut_or_default<TabControlRegistry>(kRegistry)); });
}

struct Captured {
  std::int32_t step = 0;
  bool any = false;
};

// Plain Tab steps forward, Shift+Tab back; with Ctrl or Alt the key belongs to someone else.
Captured take_tab_events(gui::Context& ctx) {
  return ctx.input_mut([](gui::InputState& input) {
    Captured c;
    std::erase_if(input.events(), [&](const gui::Event& e) {
      const auto* k = std::get_if<gui::KeyEvent>(&e);
      if (k == nullptr || k->key != gui::Key::Tab || !k->pressed) return false;
      const gui::Modifiers& m = k->modifiers;
      if (m.alt || m.command_like()) return false;
      c.step += m.shift ? -1 : 1;
      c.any = true;
      return true;
    });
    return c;
  });
}

bool capture_holds(gui::Context& ctx, bool capture) { return capture && !ctx.wants_keyboard_input(); }

}  // namespace

gui::Response reveal_focused_tab_control(const gui::Response& response, FocusSlot slot) {
  if (!response.enabled || response.ctx == nullptr) return response;
  gui::Context& ctx = *response.ctx;
  if (response.has_focus && response.interact_rect != response.rect) ctx.request_discard("reveal primary Tab control");
  with_registry(ctx, [&](TabControlRegistry& r) {
    std::erase_if(r.entries, [&](const TabEntry& e) { return e.slot == slot; });
    r.entries.push_back({slot, response.id});
  });
  return response;
}

void capture_tab(gui::Context& ctx, bool capture) {
  const bool holds = capture_holds(ctx, capture);
  const Captured tab = holds ? take_tab_events(ctx) : Captured{};
  const auto focused = ctx.focused();
  const std::uint64_t pass = ctx.cumulative_pass_nr();
  const auto target = with_registry(ctx, [&](TabControlRegistry& r) -> std::optional<gui::Id> {
    if (r.pass != pass) {
      r.pass = pass;
      r.request = {};
      if (holds && tab.any && tab.step != 0) {
        auto current = focused ? std::find_if(r.entries.begin(), r.entries.end(),
                                              [&](const TabEntry& e) { return e.widget == *focused; })
                               : r.entries.end();
        r.request = current == r.entries.end() ? TabRequest{TabRequest::Kind::NoCurrentSlot, {}, tab.step}
                                               : TabRequest{TabRequest::Kind::Slot, current->slot, tab.step};
      }
    }
    std::optional<gui::Id> found;
    if (holds && r.request.kind != TabRequest::Kind::None) found = next_focus_slot(r.entries, r.request);
    r.entries.clear();
    return found;
  });
  if (holds && tab.any) {
    ctx.set_focus_direction_none();
    if (target) ctx.request_focus(*target);
  }
}

void resolve_tab(gui::Context& ctx, bool capture) {
  const auto target = with_registry(ctx, [&](TabControlRegistry& r) -> std::optional<gui::Id> {
    std::stable_sort(r.entries.begin(), r.entries.end(),
                     [](const TabEntry& a, const TabEntry& b) { return a.slot < b.slot; });
    return next_focus_slot(r.entries, r.request);
  });
  if (capture && target && !ctx.wants_keyboard_input()) {
    ctx.set_focus_direction_none();
    ctx.request_focus(*target);
  }
}

TabControlRegistry tab_control_registry(gui::Context& ctx) {
  return with_registry(ctx, [](TabControlRegistry& r) { return r; });
}

}  // namespace velmora::ui
