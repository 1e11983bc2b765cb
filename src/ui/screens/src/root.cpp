#include <algorithm>
#include <cmath>

#include "kit.h"
#include "platform/gui/layout/containers.h"
#include "velmora/app/state/app.h"
#include "velmora/ui/card.h"
#include "velmora/ui/context_setup.h"
#include "velmora/ui/focus.h"
#include "velmora/ui/lock.h"
#include "velmora/ui/login.h"
#include "velmora/ui/pieces.h"
#include "velmora/ui/style.h"
#include "velmora/ui/window.h"

namespace velmora::ui {
namespace gui = platform::gui;
using Kind = backend::LinkState::Kind;
namespace {

bool overlay_open(const app::App& app) {
  return app.dialog || app.popup_open || app.composer_panel || app.viewer_item || app.message_selection;
}

gui::Id narrow_pane_id() { return gui::Id::make("velmora-narrow-pane"); }
gui::Id context_ready_id() { return gui::Id::make("velmora-context-ready"); }
gui::Id styled_palette_id() { return gui::Id::make("velmora-styled-palette"); }

// A new context gets its fonts, icons and options once; the toolkit's style follows the palette.
void prepare_context(app::App& app, gui::Context& ctx) {
  if (!ctx.get_temp<bool>(context_ready_id())) {
    ctx.insert_temp(context_ready_id(), true);
    setup_ui_context(ctx);
  }
  const tandrel::theme::Palette palette = ui_palette(app.palette);
  if (ctx.get_temp<tandrel::theme::Palette>(styled_palette_id()) != palette) {
    ctx.insert_temp(styled_palette_id(), palette);
    apply_palette_style(ctx, palette);
  }
}

// Tab moves between the main layout's primary controls while nothing modal is open and no text is typed.
bool tab_capture(const app::App& app) {
  const auto& acc = app.account();
  const auto k = acc.link_state.kind;
  const bool main_layout = k == Kind::Connecting || k == Kind::Connected || k == Kind::Disconnected ||
                           (!acc.chat_rows.empty() && k != Kind::LoggedOut);
  return main_layout && app.view <= 1 && !overlay_open(app);
}

// The tail of every frame: the focus ring above everything but the caption buttons.
void paint_ring(app::App& app, gui::Context& ctx) {
  const gui::Rect screen = ctx.screen_rect();
  const gui::Id id = gui::Id::make("velmora-focus-ring");
  gui::Ui ui(ctx, {gui::Order::Foreground, id}, id, screen, screen);
  paint_focus_ring(ui_palette(app.palette), ui);
}

void overlay_focus(gui::Context& ctx) {
  const gui::Rect screen = ctx.screen_rect();
  const gui::Id id = gui::Id::make("velmora-overlay-focus");
  gui::Ui ui(ctx, {gui::Order::Foreground, id}, id, screen, screen);
  focus_keyboard_opened_overlay(ui);
}
gui::Id slide_start_id() { return gui::Id::make("velmora-narrow-slide-start"); }

// The back and forward buttons of the mouse become navigation while nothing else wants them.
void mouse_side_buttons(app::App& app, gui::Context& ctx) {
  if (overlay_open(app) || ctx.wants_keyboard_input()) return;
  bool back = false, forward = false;
  ctx.input_mut([&](auto& input) {
    std::erase_if(input.events(), [&](const gui::Event& e) {
      const auto* b = std::get_if<gui::PointerButtonEvent>(&e);
      if (!b || (b->button != gui::PointerButton::Extra1 && b->button != gui::PointerButton::Extra2)) return false;
      (b->button == gui::PointerButton::Extra1 ? back : forward) |= b->pressed;
      return true;
    });
  });
  if (back) app.actions.push_back(app::action::NavigateBack{});
  if (forward) app.actions.push_back(app::action::NavigateForward{});
}

// A screen that is one sign-in card over the window colour.
void card_screen(app::App& app, gui::Context& ctx, std::string_view id, std::string subtitle,
                 void (*body)(const CardEnv&, gui::Ui&)) {
  const auto palette = ui_palette(app.palette);
  gui::Frame frame;
  frame.fill = palette.window;
  gui::central_panel(
      ctx,
      [&](gui::Ui& ui) {
        const CardEnv env{palette, id, std::move(subtitle), app};
        sign_in_card(ui, env, [&](gui::Ui& inner) { body(env, inner); });
      },
      frame);
}

// Which pane a narrow window shows: 0 the chat list, 1 the page.
std::uint8_t chosen_pane(app::App& app) {
  if (app.view >= 2) return 1;
  return app.account().open_chat() ? 1 : 0;
}

void narrow_layout(app::App& app, gui::Context& ctx) {
  const std::uint8_t pane = chosen_pane(app);
  const auto stored = ctx.get_temp<std::uint8_t>(narrow_pane_id());
  ctx.insert_temp(narrow_pane_id(), pane);
  const double now = ctx.input_mut([](auto& input) { return input.time(); });
  if (stored && *stored != pane) ctx.insert_temp(slide_start_id(), now);
  std::optional<double> t;
  if (auto start = ctx.get_temp<double>(slide_start_id())) {
    t = (now - *start) / kSlideSeconds;
    if (*t >= 1.0 - std::ldexp(1.0, -25)) {
      ctx.remove_temp<double>(slide_start_id());
      t.reset();
    }
  }
  if (!t) {
    main_panes(app, ctx, pane == 0);
  } else {
    ctx.request_repaint();
    const double c = std::clamp(*t, 0.0, 1.0);
    const float progress = static_cast<float>(1.0 - std::pow(1.0 - c, 3.0));
    const gui::Rect area = gui::available_rect(ctx);
    const float w = area.width();
    // Each pane draws into its own layers; what they painted is shifted after drawing.
    auto shifted = [&](bool list, float dx) {
      const gui::LayerId layer{gui::Order::Background,
                               gui::Id::make(list ? "velmora-slide-list" : "velmora-slide-page")};
      gui::Ui ui(ctx, layer, layer.id, area, area);
      const std::size_t start = ui.shape_count();
      ui.painter().rect_filled(area, {}, list ? ui_palette(app.palette).panel : chat_background_colour(app));
      gui::Ui inner = ui.child_ui(area, gui::Layout::top_down(gui::Align::Min));
      main_panes_in(app, inner, list);
      ui.translate_shapes(start, ui.shape_count(), {dx, 0});
    };
    if (pane == 0) {
      gui::Ui backdrop(ctx, gui::LayerId::background(), gui::Id::make("velmora-slide-backdrop"), area, area);
      backdrop.painter().rect_filled(area, {}, chat_background_colour(app));
      shifted(true, -w * (1.0f - progress));
    } else {
      shifted(true, 0);
      shifted(false, w * (1.0f - progress));
    }
  }
  // During the slide a blocking area takes every click and drag.
  const gui::Rect content = ctx.input_mut([](auto& input) { return input.content_rect(); });
  gui::Area(gui::Id::make("velmora-slide-block"))
      .order(gui::Order::Middle)
      .fixed_pos(content.min)
      .constrain(false)
      .sense(t ? gui::Sense::click_and_drag() : gui::Sense::hover())
      .show(ctx, [&](gui::Ui& ui) {
        if (t) (void)ui.allocate_rect(content, gui::Sense::click_and_drag());
      });
}

}  // namespace

bool shows_login_screen(const backend::LinkState& s, std::size_t chats) noexcept {
  if (s.kind == Kind::LoggedOut) return true;
  return chats == 0 && (s.kind == Kind::Starting || s.kind == Kind::Unlinked || s.kind == Kind::Failed);
}

void show_login_screen(app::App& app, gui::Context& ctx) {
  card_screen(app, ctx, "login", tr(app, "A native WhatsApp client."), &login::login_screen);
}

void window_root(app::App& app, gui::Context& ctx) {
  prepare_context(app, ctx);
  update_keyboard_navigation(ctx);
  app.screen.chat_rows.clear();
  if (app.locked) {
    title_bar_strip(app, ctx);
    card_screen(app, ctx, "lock", tr(app, "Velmora is locked"), &lock::lock_screen);
  } else {
    mouse_side_buttons(app, ctx);
    const bool capture = tab_capture(app);
    capture_tab(ctx, capture);
    ctx.remove_temp<float>(toast_keep_clear_id());
    title_bar_strip(app, ctx);
    const app::AccountView& acc = app.account();
    if (shows_login_screen(acc.link_state, acc.chat_rows.size())) {
      show_login_screen(app, ctx);
      modal_dialogs(app, ctx);
      overlay_focus(ctx);
      paint_toast_stack(app, ctx);
    } else {
      if (content_width(ctx) >= kNarrowThreshold) {
        ctx.remove_temp<std::uint8_t>(narrow_pane_id());
        ctx.remove_temp<double>(slide_start_id());
        main_panes(app, ctx, false);
      } else {
        narrow_layout(app, ctx);
      }
      resolve_tab(ctx, capture);
      modal_dialogs(app, ctx);
      overlay_focus(ctx);
      const bool hovering = ctx.input_mut([](auto& input) { return !input.raw().hovered_files.empty(); });
      if (hovering && app.current_chat()) drop_overlay(app, ctx);
      paint_toast_stack(app, ctx);
    }
  }
  paint_ring(app, ctx);
  title_bar_buttons(app, ctx);
}

}  // namespace velmora::ui

namespace velmora::app {
void App::draw_window(platform::gui::Context& ctx) { ui::window_root(*this, ctx); }
}  // namespace velmora::app
