#include "velmora/app/startup_app.h"

#include <atomic>
#include <cstdio>

#include "platform/gui/context/context.h"
#include "platform/log/log.h"
#include "velmora/emoji/emoji_text.h"

namespace velmora::app {
namespace {

namespace gui = platform::gui;

class ProgramApp final : public tandrel::shell::AppHooks {
 public:
  ProgramApp(std::unique_ptr<App> app, std::shared_ptr<single_instance::InstanceRequestQueue> queue,
             tandrel::shell::Waker waker, ProgramOptions options)
      : app_(std::move(app)), queue_(std::move(queue)), waker_(std::move(waker)), options_(options) {}

  tandrel::shell::WindowPlacement placement() override {
    const auto& s = app_->settings;
    return {s.window_width, s.window_height, s.window_x, s.window_y, s.window_maximized};
  }
  bool translucent() override { return false; }
  // No tray yet, so a window closed is the program ended.
  bool can_start_hidden() override { return false; }
  void set_hidden(bool hidden) override { app_->window_hidden = hidden; }
  bool hidden() override { return app_->window_hidden; }

  // The shell fires the signal on its own thread once the first frame is drawn; the gates themselves
  // belong to the handles, which only the window's thread touches.
  std::vector<tandrel::shell::StartSignal> take_start_signals() override {
    if (std::exchange(signal_taken_, true)) return {};
    std::vector<tandrel::shell::StartSignal> signals;
    signals.emplace_back([ready = start_ready_, waker = waker_] {
      ready->store(true);
      waker.wake();
    });
    return signals;
  }

  void attach_window(gui::Context& ctx) override {
    emoji::attach_window_text(ctx);
    app_->on_window_open();
  }

  void logic(gui::Context& ctx) override {
    if (!gates_fired_ && start_ready_->load()) {
      gates_fired_ = true;
      for (auto& account : app_->accounts) account.backend.fire_start_gate();
    }
    take_launch_requests();
    app_->update(&ctx);
    if (options_.print_link_state) print_link_state();
    if (app_->quitting) ctx.send_viewport_cmd(gui::viewport_command::Close{});
  }

  void ui(gui::Context& ctx) override { app_->ui(ctx); }

  void save() override {
    if (app_->settings_dirty) app_->save_settings();
  }
  tandrel::shell::Rgba8 window_colour() override {
    const auto& c = app_->palette.colours[0];
    return {c.r, c.g, c.b, c.a};
  }
  bool quit_requested() override { return true; }
  bool reopen_requested() override { return false; }
  void enter_background() override {}
  tandrel::shell::BackgroundStep background_pass(gui::Context&) override {
    return tandrel::shell::BackgroundStep::quit();
  }
  void on_exit() override { app_->on_exit(); }

 private:
  // Later launches' requests, as the state's own actions, so that the lock defers them like any other.
  void take_launch_requests() {
    for (auto& request : queue_->take_all()) {
      std::visit(
          [&](auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, single_instance::Quit>) {
              app_->actions.push_back(action::Quit{});
            } else if constexpr (std::is_same_v<R, single_instance::Show>) {
              show_window();
            } else if constexpr (std::is_same_v<R, single_instance::OpenChat>) {
              show_window();
              app_->actions.push_back(action::OpenChat{r.chat.target, single_instance::chat_target_label(r.chat)});
              if (r.chat.text) app_->actions.push_back(action::FillComposer{r.chat.target, std::move(*r.chat.text)});
            } else if constexpr (std::is_same_v<R, single_instance::Invite>) {
              show_window();
              platform::log::info(kAppLogTarget, "a group invite was handed over; joining groups is not built yet");
            } else if constexpr (std::is_same_v<R, single_instance::ReloadThemes>) {
              platform::log::debug(kAppLogTarget, "no theme catalog to reload");
            }
          },
          request);
    }
  }

  void show_window() {
    app_->window_hidden = false;
    app_->focus_window_requested = true;
  }

  void print_link_state() {
    const auto& state = app_->account().link_state;
    bool changed = false;
    if (!printed_ || printed_->kind != state.kind) {
      std::printf("link state: %.*s\n", static_cast<int>(state.name().size()), state.name().data());
      changed = true;
    }
    if (state.qr_code && (!printed_ || printed_->qr_code != state.qr_code)) {
      std::printf("link qr: %s\n", state.qr_code->c_str());
      changed = true;
    }
    if (changed) std::fflush(stdout);
    printed_ = state;
  }

  std::unique_ptr<App> app_;
  std::shared_ptr<single_instance::InstanceRequestQueue> queue_;
  tandrel::shell::Waker waker_;
  ProgramOptions options_;
  std::shared_ptr<std::atomic<bool>> start_ready_ = std::make_shared<std::atomic<bool>>(false);
  bool signal_taken_ = false;
  bool gates_fired_ = false;
  std::optional<backend::LinkState> printed_;
};

}  // namespace

std::unique_ptr<tandrel::shell::AppHooks> make_program_app(std::unique_ptr<App> app,
                                                           std::shared_ptr<single_instance::InstanceRequestQueue> queue,
                                                           tandrel::shell::Waker waker, ProgramOptions options) {
  return std::make_unique<ProgramApp>(std::move(app), std::move(queue), std::move(waker), options);
}

}  // namespace velmora::app
