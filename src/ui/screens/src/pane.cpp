#include <algorithm>

#include "kit.h"
#include "platform/gui/layout/containers.h"
#include "platform/gui/widgets/text_edit.h"
#include "tandrel/titlebar/titlebar.h"
#include "velmora/app/state/app.h"
#include "velmora/ui/chats/chat_list.h"
#include "velmora/ui/conversation/conversation.h"
#include "velmora/ui/pieces.h"
#include "velmora/ui/window.h"

namespace velmora::ui {
namespace gui = platform::gui;
using Kind = backend::LinkState::Kind;
namespace {

constexpr float kRail = 52;
constexpr float kRoomBesideInfo = 540;

gui::Color32 colour_of(settings::Rgba c) { return gui::Color32::from_rgba_premultiplied(c.r, c.g, c.b, c.a); }

// The chat list column.
void chat_list_slot(app::App& app, gui::Ui& ui) {
  connection_status_banner(app, ui);
  chats::chat_list_column(app, ui, ui_palette(app.palette));
}

// The open conversation.
void conversation_slot(app::App& app, gui::Ui& ui) {
  connection_status_banner(app, ui);
  conversation::conversation(app, ui, ui_palette(app.palette));
}

// The page body: a drag area along the top while the custom title bar is on, then the page.
void page_body(app::App& app, gui::Ui& ui) {
  if (tandrel::titlebar::custom_titlebar_active(ui.ctx())) {
    gui::Rect top = ui.max_rect();
    top.max.y = top.min.y + 60;
    tandrel::titlebar::drag_region(ui, top);
  }
  conversation_slot(app, ui);
}

void banner_row(gui::Ui& ui, const tandrel::theme::Palette& p, const BannerValues& v) {
  ui.horizontal([&](gui::Ui& row) {
    icon_image(row, v.icon, 16, v.icon_colour);
    gui::Label(v.text).font(font_of(Weight::Medium, 13)).color(p.text).truncate().selectable(false).show(row);
  });
}

}  // namespace

std::optional<BannerValues> banner_values(const app::App& app) {
  const auto p = ui_palette(app.palette);
  const app::AccountView& acc = app.account();
  const backend::LinkState& s = acc.link_state;
  switch (s.kind) {
    case Kind::Starting:
    case Kind::Connecting:
      return BannerValues{tr(app, "Connecting to WhatsApp…"), theme::Icon::RefreshCw, p.secondary, false, {}};
    case Kind::Unlinked:
    case Kind::LoggedOut:
      return BannerValues{tr(app, "Not linked to a phone"), theme::Icon::Smartphone, p.warning, false, {}};
    case Kind::Connected:
      if (acc.history_loading) {
        std::string text = acc.history_percent ? fill(tr(app, "Loading chat history… {percent}%"), "percent",
                                                      std::to_string(*acc.history_percent))
                                               : tr(app, "Loading chat history…");
        return BannerValues{std::move(text), theme::Icon::RefreshCw, p.accent, false, {}};
      }
      if (app.latest_release) {
        return BannerValues{fill(tr(app, "Velmora {version} is available"), "version", app.latest_release->version),
                            theme::Icon::Info, p.accent, false, app.latest_release->download};
      }
      return std::nullopt;
    case Kind::Disconnected:
      return BannerValues{fill(tr(app, "Offline ({reason}). Reconnecting…"), "reason", s.reason),
                          theme::Icon::WifiOff,
                          p.warning,
                          true,
                          {}};
    case Kind::Failed:
      break;
  }
  return BannerValues{s.reason, theme::Icon::CircleAlert, p.danger, true, {}};
}

void connection_status_banner(app::App& app, gui::Ui& ui) {
  const auto values = banner_values(app);
  if (!values) return;
  const auto p = ui_palette(app.palette);
  gui::Frame frame;
  frame.fill = p.panel;
  frame.inner_margin = {14, 14, 6, 6};
  frame.show(ui, [&](gui::Ui& inner) {
    inner.set_min_height(20);
    inner.set_width(inner.available_width());
    banner_row(inner, p, *values);
  });
}

gui::Color32 chat_background_colour(const app::App& app) {
  const auto p = ui_palette(app.palette);
  const bool chat_open = app.account().open_chat().has_value();
  if (app.view >= 2 || (app.view == 1 && !chat_open)) return p.panel;
  return colour_of(
      settings::wallpaper_colour(app.settings.wallpaper_color, app.settings.dark_wallpaper_color, app.palette));
}

void main_panes_in(app::App& app, gui::Ui& ui, bool list_pane) {
  if (list_pane) {
    chat_list_slot(app, ui);
  } else {
    page_body(app, ui);
  }
}

void main_panes(app::App& app, gui::Context& ctx, bool list_pane) {
  const auto p = ui_palette(app.palette);
  gui::Frame plain;
  plain.fill = p.panel;
  if (list_pane) {
    gui::central_panel(
        ctx, [&](gui::Ui& ui) { chat_list_slot(app, ui); }, plain);
    return;
  }
  // The chat list stands beside the chat pages.
  const bool side = app.view <= 1;
  const float list_width = std::clamp(app.settings.sidebar_width, 260.0f, 520.0f);
  const float reserve = kRail + (side ? list_width : 0.0f);
  const bool wide = content_width(ctx) >= kNarrowThreshold;
  const float room = gui::available_rect(ctx).width() - reserve;
  // The info pane's room rule applies once the info pane exists; with none open the width alone decides.
  (void)room;
  (void)kRoomBesideInfo;
  if (wide) {
    gui::Frame rail = plain;
    gui::Panel::left(gui::Id::make("velmora-nav-rail"))
        .exact_size(kRail)
        .frame(rail)
        .show_separator_line(!side)
        .show(ctx, [](gui::Ui&) {});
    if (side) {
      gui::Panel::left(gui::Id::make("velmora-chat-list"))
          .exact_size(list_width)
          .frame(plain)
          .show(ctx, [&](gui::Ui& ui) { chat_list_slot(app, ui); });
    }
  }
  gui::Frame centre;
  centre.fill = chat_background_colour(app);
  gui::central_panel(
      ctx, [&](gui::Ui& ui) { page_body(app, ui); }, centre);
}

}  // namespace velmora::ui
