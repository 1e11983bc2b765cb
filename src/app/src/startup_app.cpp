#include "velmora/app/startup_app.h"

#include <fmt/core.h>

#include "platform/gui/layout/containers.h"
#include "platform/gui/widgets/widgets.h"
#include "platform/log/log.h"
#include "tandrel/file/writer.h"
#include "velmora/emoji/emoji_text.h"

namespace velmora::app {
namespace {

namespace gui = platform::gui;
constexpr std::string_view kAppTarget = "velmora::app";

class StartupApp final : public tandrel::shell::AppHooks {
 public:
  StartupApp(StartupState state, std::shared_ptr<single_instance::InstanceRequestQueue> queue)
      : state_(std::move(state)), queue_(std::move(queue)), writer_(tandrel::file::Writer::start()) {
    // A repaired roster reaches the disk even when nothing else changes.
    state_.roster.write(writer_, paths::accounts_file(state_.folders));
  }

  tandrel::shell::WindowPlacement placement() override {
    const auto& s = state_.settings;
    return {s.window_width, s.window_height, s.window_x, s.window_y, s.window_maximized};
  }
  bool translucent() override { return false; }
  // No tray yet, so a window closed is the program ended.
  bool can_start_hidden() override { return false; }
  void set_hidden(bool hidden) override { hidden_ = hidden; }
  bool hidden() override { return hidden_; }
  std::vector<tandrel::shell::StartSignal> take_start_signals() override { return {}; }
  void attach_window(gui::Context& ctx) override { emoji::attach_window_text(ctx); }

  void logic(gui::Context& ctx) override {
    for (auto& request : queue_->take_all()) {
      std::visit(
          [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, single_instance::Quit>) {
              ctx.send_viewport_cmd(gui::viewport_command::Close{});
            } else if constexpr (std::is_same_v<R, single_instance::Show>) {
              ctx.send_viewport_cmd(gui::viewport_command::Focus{});
            } else if constexpr (std::is_same_v<R, single_instance::OpenChat>) {
              state_.chat = r.chat;
              ctx.send_viewport_cmd(gui::viewport_command::Focus{});
            } else if constexpr (std::is_same_v<R, single_instance::Invite>) {
              state_.invite = r.code;
              ctx.send_viewport_cmd(gui::viewport_command::Focus{});
            }
          },
          request);
    }
  }

  void ui(gui::Context& ctx) override {
    gui::central_panel(ctx, [&](gui::Ui& ui) {
      gui::heading(ui, "Velmora");
      gui::label(ui, fmt::format("Version {}", "0.21.3"));
      for (const auto& notice : state_.notices) gui::label(ui, notice);
      gui::label(ui, fmt::format("Settings: {}", paths::settings_file(state_.folders).string()));
      gui::label(ui, fmt::format("Data: {}", state_.folders.state.string()));
      gui::label(ui, fmt::format("Linked accounts: {} (shown at start: {})", state_.roster.order.size(),
                                 state_.roster.active));
      for (const auto& a : state_.accounts) gui::label(ui, account::account_display_name(a));
      if (state_.chat)
        gui::label(ui, fmt::format("Chat to open: {}", single_instance::chat_target_label(*state_.chat)));
      if (state_.invite) gui::label(ui, fmt::format("Group invite: {}{}", kInviteLinkOrigin, *state_.invite));
      gui::label(ui, "Linking a phone and the chats are not part of this build yet.");
    });
  }

  void save() override {
    if (state_.may_replace_settings && settings_changed_) {
      auto submitted = settings::submit_save(state_.settings, writer_, paths::settings_file(state_.folders), [] {
        platform::log::error(kAppTarget, "could not save settings: the file could not be written");
      });
      if (!submitted) platform::log::warn(kAppTarget, "could not save settings: {}", json::message(submitted.error()));
      settings_changed_ = false;
    }
    for (auto& a : state_.accounts) {
      if (a.settings_changed) account::save_account_settings(a, writer_);
    }
  }
  tandrel::shell::Rgba8 window_colour() override { return {17, 27, 33, 255}; }
  bool quit_requested() override { return true; }
  bool reopen_requested() override { return false; }
  void enter_background() override {}
  tandrel::shell::BackgroundStep background_pass(gui::Context&) override {
    return tandrel::shell::BackgroundStep::quit();
  }
  void on_exit() override {
    save();
    (void)writer_.flush(std::chrono::seconds(10));
  }

 private:
  StartupState state_;
  std::shared_ptr<single_instance::InstanceRequestQueue> queue_;
  tandrel::file::Writer writer_;
  bool hidden_ = false;
  bool settings_changed_ = false;
};

}  // namespace

std::unique_ptr<tandrel::shell::AppHooks> make_startup_app(
    StartupState state, std::shared_ptr<single_instance::InstanceRequestQueue> queue) {
  return std::make_unique<StartupApp>(std::move(state), std::move(queue));
}

}  // namespace velmora::app
