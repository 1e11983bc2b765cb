#include <utility>

#include "internal/bridge_shared.h"
#include "platform/log/log.h"
#include "tandrel/a11y/atspi.h"
#include "tandrel/thread/thread.h"

namespace tandrel::a11y {
namespace {

namespace gui = platform::gui;

constexpr std::string_view kBridgeLog = "tandrel_a11y";

// The context's side: puts the actions asked for into the frame's input, and hands the frame's tree over.
class BridgePlugin final : public gui::Plugin {
 public:
  explicit BridgePlugin(std::shared_ptr<Bridge::Shared> shared) : shared_(std::move(shared)) {}
  std::string_view debug_name() const override { return "tandrel_a11y_atspi"; }

  void input_hook(gui::Context& ctx, gui::RawInput& raw) override {
    if (!shared_->wanted) return;
    if (!std::exchange(enabled_, true)) ctx.set_accessibility_enabled(true);
    std::vector<Bridge::Shared::Action> actions;
    {
      const std::lock_guard lock(shared_->mu);
      if (shared_->quit) return;
      actions.swap(shared_->actions);
    }
    acted_ = !actions.empty();
    for (auto& a : actions) {
      raw.events.emplace_back(
          gui::AccessibilityActionRequestEvent{gui::Id::from_value(a.target), std::move(a.name), {}});
    }
    const gui::ViewportInfo& vp = raw.viewport();
    if (vp.inner_rect) {
      placement_.window_origin = vp.inner_rect->min;
      placement_.window_size = vp.inner_rect->size();
    }
    placement_.window_active = vp.focused.value_or(true);
  }

  void output_hook(gui::Context& ctx, gui::FullOutput& out) override {
    if (!shared_->wanted || !out.platform_output.accessibility_tree) return;
    placement_.zoom = ctx.zoom_factor();
    {
      const std::lock_guard lock(shared_->mu);
      if (shared_->quit) return;
      shared_->frame = Bridge::Shared::Frame{*out.platform_output.accessibility_tree, placement_};
    }
    shared_->poke();
    // What the action changed shows in the next frame's tree.
    if (std::exchange(acted_, false)) ctx.request_repaint();
  }

 private:
  std::shared_ptr<Bridge::Shared> shared_;
  bool enabled_ = false;
  bool acted_ = false;
  a11y_internal::Placement placement_;
};

}  // namespace

Bridge::Bridge(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Bridge::~Bridge() {
  {
    const std::lock_guard lock(shared_->wake_mu);
    shared_->wake = nullptr;
  }
  {
    const std::lock_guard lock(shared_->mu);
    shared_->quit = true;
    shared_->frame.reset();
    shared_->actions.clear();
  }
  shared_->poke();
  std::unique_lock lock(shared_->mu);
  shared_->thread_ended.wait(lock, [&] { return shared_->thread_done; });
}

BridgeStatus Bridge::status() const { return shared_->status; }

std::string Bridge::bus_name() const {
  const std::lock_guard lock(shared_->mu);
  return shared_->bus_name;
}

std::unique_ptr<Bridge> attach(gui::Context& ctx, BridgeOptions options) {
  auto shared = std::make_shared<Bridge::Shared>();
  if (shared->wake_fd < 0) return nullptr;
  shared->wake = std::exchange(options.wake, nullptr);
  if (!ctx.add_plugin(std::make_shared<BridgePlugin>(shared))) return nullptr;
  auto started = thread::spawn_detached("tandrel-a11y", [shared, options = std::move(options)] {
    a11y_internal::serve(options, shared);
    const std::lock_guard lock(shared->mu);
    shared->thread_done = true;
    shared->thread_ended.notify_all();
  });
  if (!started) {
    platform::log::warn(kBridgeLog, "cannot start the screen-reader thread: {}", started.error().message());
    shared->status = BridgeStatus::Off;
    shared->thread_done = true;
  }
  return std::make_unique<Bridge>(shared);
}

}  // namespace tandrel::a11y
