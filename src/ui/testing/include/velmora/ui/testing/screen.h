// Test helper: a headless context that runs one frame per call with a root Ui over a fixed screen, plus the
// usual input sequences (click, key press). Time advances by a frame each call.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "platform/gui/layout/ui.h"

namespace velmora::ui::testing {

namespace gui = platform::gui;

class Screen {
 public:
  explicit Screen(gui::Rect rect = {{0, 0}, {480, 360}}) : rect_(rect) {}

  gui::FullOutput frame(const std::function<void(gui::Ui&)>& build, std::vector<gui::Event> events = {}) {
    gui::RawInput raw;
    raw.screen_rect = rect_;
    raw.time = time;
    raw.events = std::move(events);
    time += 1.0 / 60.0;
    return ctx.run(std::move(raw), [&](gui::Context& c) {
      gui::Ui ui(c, gui::LayerId::background(), gui::Id::make("root"), rect_, rect_);
      build(ui);
    });
  }
  gui::FullOutput click(const std::function<void(gui::Ui&)>& build, gui::Pos2 p) {
    frame(build, {gui::PointerMovedEvent{p}, gui::PointerButtonEvent{p, gui::PointerButton::Primary, true, {}}});
    return frame(build, {gui::PointerButtonEvent{p, gui::PointerButton::Primary, false, {}}});
  }
  static gui::Event key(gui::Key k, gui::Modifiers m = {}) { return gui::KeyEvent{k, std::nullopt, true, false, m}; }

  gui::Context ctx;
  double time = 1.0;

 private:
  gui::Rect rect_;
};

}  // namespace velmora::ui::testing
