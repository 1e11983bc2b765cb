// The window root and the pieces it arranges: the title-bar buttons and the plain strip above the login and
// lock screens, the toast stack, the connection status banner, the main panes with the chat background,
// the drop overlay, and which screen stands (lock, login or the main layout). Everything is recomputed
// each frame from the App; the only values kept are the narrow pane and its slide start (toolkit memory).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/gui/context/context.h"
#include "platform/gui/layout/ui.h"
#include "velmora/backend/link_state.h"
#include "velmora/ui/icons.h"

namespace velmora::app {
class App;
}

namespace velmora::ui {

// Content width at and above which the window is wide.
inline constexpr float kNarrowThreshold = 620;
inline constexpr double kSlideSeconds = 0.22;

// The login screen stands: the account is logged out, or it has no chats yet and is starting, unlinked or
// failed.
[[nodiscard]] bool shows_login_screen(const backend::LinkState& state, std::size_t chats) noexcept;

// The whole frame.
void window_root(app::App& app, platform::gui::Context& ctx);
void show_login_screen(app::App& app, platform::gui::Context& ctx);

// Title bar: the caption buttons, drawn last in every frame, and the 60-point drag strip of the login and
// lock screens; neither draws while the custom title bar is off.
void title_bar_buttons(app::App& app, platform::gui::Context& ctx);
void title_bar_strip(app::App& app, platform::gui::Context& ctx);

// Toasts: a transient toast's opacity at `age` seconds (in over 0.15 s, out from 2.8 s to 3.2 s).
[[nodiscard]] float toast_opacity(double age) noexcept;
// The text wrap width for a content width: min(360, max(80, width − 150)).
[[nodiscard]] float toast_wrap_width(float content_width) noexcept;
void paint_toast_stack(app::App& app, platform::gui::Context& ctx);
// A y coordinate a screen may leave for this frame: the stack then sits 12 points above it.
[[nodiscard]] platform::gui::Id toast_keep_clear_id();

// The status strip at the top of a pane; nothing while connected with no history load and no update.
struct BannerValues {
  std::string text;
  theme::Icon icon = theme::Icon::Info;
  platform::gui::Color32 icon_colour;
  bool action = false;
  std::optional<std::string> extra;
};
[[nodiscard]] std::optional<BannerValues> banner_values(const app::App& app);
void connection_status_banner(app::App& app, platform::gui::Ui& ui);

// The colour behind the page content.
[[nodiscard]] platform::gui::Color32 chat_background_colour(const app::App& app);
// The panes of the main layout; with `list_pane` only the narrow chat list.
void main_panes(app::App& app, platform::gui::Context& ctx, bool list_pane);
// One pane of a narrow window drawn into `ui` (the slide moves what it painted).
void main_panes_in(app::App& app, platform::gui::Ui& ui, bool list_pane);

// "Drop to send to {name}" over the window while files hover over an open chat.
void drop_overlay(app::App& app, platform::gui::Context& ctx);
// The open modal dialog, when this layer draws it (the phone-number link).
void modal_dialogs(app::App& app, platform::gui::Context& ctx);

}  // namespace velmora::ui
