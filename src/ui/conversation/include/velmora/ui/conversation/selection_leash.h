// An input plug-in that keeps a primary-button drag begun inside the message list's viewport tied to it:
// while the drag lasts, pointer positions outside the viewport are moved back in and "pointer gone" events
// are dropped, so text selection and edge scrolling keep receiving positions inside the list.
#pragma once

#include <memory>
#include <string_view>

#include "platform/gui/context/context.h"
#include "platform/gui/context/plugin.h"
#include "velmora/app/state/app.h"

namespace velmora::ui::conversation {

class SelectionLeash final : public platform::gui::Plugin {
 public:
  explicit SelectionLeash(std::shared_ptr<app::LeashViewport> viewport) : viewport_(std::move(viewport)) {}
  std::string_view debug_name() const override { return "velmora-selection-leash"; }
  void input_hook(platform::gui::Context& ctx, platform::gui::RawInput& raw) override;
  // The hook's work on one frame's events, with the viewport and the resize band's width.
  void leash(std::vector<platform::gui::Event>& events, platform::gui::Rect viewport, float grab);
  [[nodiscard]] bool drag_active() const { return drag_active_; }

 private:
  std::shared_ptr<app::LeashViewport> viewport_;
  bool drag_active_ = false;
};

// Registers the leash with the context once; later calls do nothing.
void install_selection_leash(platform::gui::Context& ctx, const std::shared_ptr<app::LeashViewport>& viewport);
// Records the list's viewport for the leash.
void store_leash_viewport(app::LeashViewport& cell, platform::gui::Rect viewport);

}  // namespace velmora::ui::conversation
