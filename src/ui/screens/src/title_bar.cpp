#include "platform/gui/layout/containers.h"
#include "tandrel/titlebar/titlebar.h"
#include "velmora/app/state/app.h"
#include "velmora/ui/pieces.h"
#include "velmora/ui/window.h"

namespace velmora::ui {
namespace gui = platform::gui;

void title_bar_buttons(app::App& app, gui::Context& ctx) {
  if (!tandrel::titlebar::enabled()) return;
  const auto palette = ui_palette(app.palette);
  tandrel::titlebar::TitleBarStyle style;
  style.icon_colour = palette.secondary;
  tandrel::titlebar::CaptionLabels labels{tr(app, "Minimize"), tr(app, "Maximize"), tr(app, "Restore"),
                                          tr(app, "Close")};
  // The service opens its own areas; this Ui only carries the context and the resize zones.
  const gui::Rect screen = ctx.screen_rect();
  const gui::Id id = gui::Id::make("velmora-caption-buttons");
  gui::Ui ui(ctx, {gui::Order::Foreground, id}, id, screen, screen);
  tandrel::titlebar::caption_buttons(ui, style, labels);
  for (const char* side : {"tandrel-titlebar-left", "tandrel-titlebar-right"})
    ctx.move_to_top({gui::Order::Foreground, gui::Id::make(side)});
  tandrel::titlebar::resize_borders(ui);
}

void title_bar_strip(app::App& app, gui::Context& ctx) {
  const bool login = shows_login_screen(app.account().link_state, app.account().chat_rows.size());
  if (!(app.locked || login) || !tandrel::titlebar::custom_titlebar_active(ctx)) return;
  const auto palette = ui_palette(app.palette);
  gui::Frame frame;
  frame.fill = palette.window;
  gui::Panel::top(gui::Id::make("velmora-title-strip"))
      .exact_size(60)
      .frame(frame)
      .show_separator_line(false)
      .show(ctx, [&](gui::Ui& ui) { tandrel::titlebar::drag_region(ui, ui.max_rect()); });
}

}  // namespace velmora::ui
