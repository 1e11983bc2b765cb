#include <algorithm>

#include "velmora/ui/focus.h"

namespace velmora::ui {
namespace {

namespace gui = platform::gui;

const gui::Id kPendingFocus = gui::Id::make("velmora::ui::pending_focus");
const gui::Id kOverlayRecord = gui::Id::make("velmora::ui::keyboard_overlay");

struct OverlayControl {
  gui::Id id;
  gui::Sense sense;
  bool enabled = true;
  bool candidate = false;
};

struct KeyboardOverlay {
  std::uint32_t scope = 0;
  std::vector<OverlayControl> controls;  // in layout order
  bool done = false;
};

}  // namespace

void set_pending_focus(gui::Context& ctx, gui::Id id) { ctx.insert_temp(kPendingFocus, id); }

void open_keyboard_overlay(gui::Context& ctx, std::uint32_t scope) {
  ctx.insert_temp(kOverlayRecord, KeyboardOverlay{scope, {}, false});
}

void close_keyboard_overlay(gui::Context& ctx) { ctx.remove_temp<KeyboardOverlay>(kOverlayRecord); }

void note_overlay_control(const gui::Response& response, std::uint32_t scope, bool candidate) {
  if (response.ctx == nullptr) return;
  response.ctx->memory_mut([&](gui::Memory& m) {
    auto record = m.data.get_temp<KeyboardOverlay>(kOverlayRecord);
    if (!record || record->scope != scope) return;
    OverlayControl control{response.id, response.sense, response.enabled, candidate};
    auto same = std::find_if(record->controls.begin(), record->controls.end(),
                             [&](const OverlayControl& c) { return c.id == response.id; });
    if (same != record->controls.end()) {
      *same = control;
    } else {
      record->controls.push_back(control);
    }
    m.data.insert_temp(kOverlayRecord, std::move(*record));
  });
}

void focus_keyboard_opened_overlay(gui::Ui& ui) {
  gui::Context& ctx = ui.ctx();
  if (auto pending = ctx.get_temp<gui::Id>(kPendingFocus)) {
    ctx.remove_temp<gui::Id>(kPendingFocus);
    if (!ctx.focused() && ctx.widget_laid_out_this_pass(*pending)) ctx.request_focus(*pending);
  }
  auto record = ctx.get_temp<KeyboardOverlay>(kOverlayRecord);
  if (!record) return;
  const auto focused = ctx.focused();
  if (record->done && focused) return;
  auto usable = [](const OverlayControl& c) { return c.candidate && c.enabled && c.sense.focusable; };
  const bool any_candidate = std::any_of(record->controls.begin(), record->controls.end(),
                                         [](const OverlayControl& c) { return c.candidate; });
  const bool on_candidate = focused && std::any_of(record->controls.begin(), record->controls.end(),
                                                   [&](const auto& c) { return usable(c) && c.id == *focused; });
  if (!on_candidate) {
    auto first = std::find_if(record->controls.begin(), record->controls.end(), usable);
    if (first != record->controls.end()) ctx.request_focus(first->id);
  }
  if (!any_candidate && !ctx.will_discard())
    ctx.request_discard("an overlay the keys opened takes focus in the pass that shows it");
  record->done = true;
  ctx.insert_temp(kOverlayRecord, std::move(*record));
}

}  // namespace velmora::ui
