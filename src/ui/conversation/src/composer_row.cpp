#include <algorithm>
#include <cmath>

#include "platform/gui/layout/containers.h"
#include "platform/gui/widgets/widgets.h"
#include "velmora/emoji/emoji_text.h"
#include "velmora/ui/buttons.h"
#include "velmora/ui/conversation/composer.h"
#include "velmora/ui/conversation/conversation.h"
#include "velmora/ui/icons.h"
#include "velmora/util/util.h"

namespace velmora::ui::conversation {
namespace {

using theme::Icon;

float snap_row(float v) { return std::round(v * 32.0f) / 32.0f; }

gui::Id attach_menu_id() { return gui::Id::make("velmora-attach-menu"); }

// One menu row: 28 high, a 16-point icon 10 from the left, the label at 13.5 points 36 from the left.
bool menu_row(gui::Ui& ui, const Palette& palette, Icon icon, std::string_view label) {
  auto [rect, r] = ui.allocate_exact_size({ui.available_width(), 28}, gui::Sense::click_only());
  if (ui.is_rect_visible(rect)) {
    if (r.hovered) ui.painter().rect_filled(rect, gui::CornerRadius::same(6), palette.surface_hover);
    paint_icon(ui, icon, gui::Rect::from_min_size(gui::Pos2{rect.min.x + 10, rect.center().y - 8}, gui::Vec2{16, 16}),
               16, palette.secondary);
    const auto galley = label_galley(*ui.ctx().fonts(), label, gui::FontId::proportional(13.5f), palette.text);
    ui.painter().galley(gui::Pos2{rect.min.x + 36, rect.center().y - galley->size().y / 2}, galley, palette.text);
  }
  if (r.hovered) ui.ctx().set_cursor_icon(gui::CursorIcon::PointingHand);
  r.widget_info([&] { return gui::a11y::WidgetInfo::labeled(gui::a11y::Role::MenuItem, true, std::string(label)); });
  return r.clicked;
}

// The attach menu under (or above, when it does not fit) the button; true when it closes.
bool attach_menu(app::App& app, gui::Ui& ui, const Palette& palette, const archive::ChatRow& chat, gui::Rect button) {
  bool close = false;
  gui::Rect menu_rect;
  // It opens upwards from the button, by the height it had last frame.
  const float last = ui.ctx().get_temp<float>(attach_menu_id().with("height")).value_or(0);
  auto shown = gui::Area(attach_menu_id())
                   .order(gui::Order::Foreground)
                   .fixed_pos(gui::Pos2{button.min.x, button.min.y - 4 - last})
                   .show(ui.ctx(), [&](gui::Ui& popup) {
                     gui::Frame frame;
                     frame.fill = palette.overlay;
                     frame.stroke = {1, palette.outline};
                     frame.corner_radius = gui::CornerRadius::same(6);
                     frame.inner_margin = gui::Margin::same(8);
                     frame.shadow = {0, 6, 20, 0, palette.shadow};
                     frame.show(popup, [&](gui::Ui& menu) {
                       menu.set_width(190);
                       auto pick = [&](Icon icon, std::string_view english, app::UiAction action) {
                         if (menu_row(menu, palette, icon, app.tr(english))) {
                           app.actions.push_back(std::move(action));
                           close = true;
                         }
                       };
                       pick(Icon::Paperclip, "Send files", app::action::PickFilesToSend{false});
                       pick(Icon::FileText, "Send as document", app::action::PickFilesToSend{true});
                       pick(Icon::MapPin, "Send location",
                            app::action::OpenDialog{app::Dialog{app::Dialog::SendLocation, chat.id, {}}});
                       pick(Icon::ListChecks, "Create poll",
                            app::action::OpenDialog{app::Dialog{app::Dialog::CreatePoll, chat.id, {}}});
                     });
                   });
  menu_rect = shown.response.rect;
  ui.ctx().insert_temp(attach_menu_id().with("height"), menu_rect.height());
  // A press outside the menu (and outside its button, whose own click toggles it) closes it.
  const bool outside = ui.ctx().input_mut([&](gui::InputState& in) {
    if (!in.pointer().any_pressed) return false;
    auto at = in.pointer().interact_pos;
    return at && !menu_rect.contains(*at) && !button.contains(*at);
  });
  return close || outside;
}

gui::Response view_once_toggle(gui::Ui& ui, const app::App& app, const Palette& palette) {
  auto [rect, r] = ui.allocate_exact_size({36, 36}, gui::Sense::click_only());
  if (r.gained_focus) r.scroll_to_me();
  const bool on = app.view_once;
  r.widget_info([&] {
    return gui::a11y::WidgetInfo::selected_labeled(gui::a11y::Role::Checkbox, true, on, app.tr("View once"));
  });
  if (ui.is_rect_visible(rect)) {
    const bool lit = r.hovered || r.has_focus;
    const gui::Color32 fill = on ? (lit ? palette.accent_hover : palette.accent)
                                 : (lit ? palette.surface_hover : gui::Color32::transparent());
    if (fill.a != 0) ui.painter().circle_filled(rect.center(), 18, fill);
    paint_icon(ui, Icon::ViewOnce, rect, 24, on ? palette.on_accent : palette.secondary);
  }
  if (r.hovered) ui.ctx().set_cursor_icon(gui::CursorIcon::PointingHand);
  gui::on_hover_text(r, app.tr("The recipient can open this photo only once, on their phone."));
  return r;
}

// A region H high, vertically centred, around one control.
template <class F>
auto centred(gui::Ui& ui, float width, float height, F&& add) {
  return ui.allocate_ui_with_layout({width, height}, gui::Layout::left_to_right(gui::Align::Center),
                                    std::forward<F>(add));
}

}  // namespace

bool send_mode(const app::App& app, bool voice_pending) {
  if (!util::trim_white_space(app.composer.text).empty() || !app.staged.empty()) return true;
  return voice_pending && !app.editing;
}

bool composer_row(app::App& app, gui::Ui& ui, const Palette& palette, const archive::ChatRow& chat,
                  const ComposerRowInputs& in) {
  bool send_requested = false;
  const float H = in.control_height;
  const float spacing = ui.spacing().item_spacing.x;
  const bool editing = app.editing.has_value();
  ui.add_space(snap_row(std::max(H / 2 - 17, 0.0f)));
  if (!editing) {
    const bool open = app.attach_menu_open;
    const bool picker_closed = !app.composer_panel.has_value();
    gui::Rect button;
    bool clicked = false;
    centred(ui, H - 12 + 12, H, [&](gui::Ui& region) {
      auto r = icon_button(region, Icon::Plus, 22, open ? palette.accent : palette.secondary, palette.text,
                           app.tr("Attach"));
      button = r.rect;
      clicked = r.clicked;
    });
    bool next = open;
    if (clicked) {
      if (open) {
        next = false;
      } else {
        if (!picker_closed) app.actions.push_back(app::action::ClosePickerAndPopups{});
        next = true;
      }
    }
    if (next && picker_closed && attach_menu(app, ui, palette, chat, button) && !clicked) next = false;
    if (next != app.attach_menu_open) app.actions.push_back(app::action::SetAttachMenuOpen{next});
    ui.add_space(snap_row(-4 - spacing));
    centred(ui, 34, H, [&](gui::Ui& region) {
      auto r = icon_button(region, Icon::Smile, 22, app.composer_panel ? palette.accent : palette.secondary,
                           palette.text, app.tr("Emoji, GIFs, and stickers"));
      app.emoji_button_rect = r.rect;
      if (r.clicked) {
        if (app.attach_menu_open) app.actions.push_back(app::action::SetAttachMenuOpen{false});
        app.actions.push_back(app::action::ToggleComposerPanel{0});
      }
    });
    ui.add_space(snap_row(6 - spacing - 8));
  }
  // The text area: one line sits on the buttons' centre line, more lines grow upwards.
  const float W = std::max(ui.available_width() - in.send_width - in.view_once_width - spacing, 0.0f);
  const float C = in.text_height, h = in.line_height, R = in.row_height;
  const auto sample = emoji::text_galley(ui, "Hy", gui::FontId::proportional(14.5f), palette.text, 1000, 1);
  float m = h / 2;
  if (sample.galley && !sample.galley->rows.empty())
    m = sample.galley->rows.front().pos.y + sample.galley->rows.front().row->size.y / 2;
  float T = R - H / 2 - (C - h) - m;
  const float ppp = ui.ctx().pixels_per_point();
  if (ppp > 0 && std::isfinite(ppp)) T = std::round(T * ppp) / ppp;
  T = std::max(T, 0.0f);
  const float B = std::max(R - C - T, 0.0f);
  ui.allocate_ui_with_layout({W, R}, gui::Layout::top_down(gui::Align::Min), [&](gui::Ui& area) {
    area.spacing_mut().item_spacing.y = 0;
    area.set_width(std::max(W - 16, 0.0f));
    area.add_space(T);
    app.screen.composer = composer(app, area, palette, chat, C).rect;
    area.add_space(B);
  });
  if (in.view_once_applies) {
    centred(ui, 36, H, [&](gui::Ui& region) {
      if (view_once_toggle(region, app, palette).clicked)
        app.actions.push_back(app::action::SetViewOnce{!app.view_once});
    });
  }
  if (in.mode == 2) {
    const bool sending = send_mode(app, in.voice_pending);
    centred(ui, in.send_width, H, [&](gui::Ui& region) {
      gui::Response r;
      if (sending && !editing) {
        r = round_icon_button(region, Icon::Send, in.send_width, palette.accent, palette.accent_hover,
                              palette.on_accent, app.tr("Send"));
      } else if (editing) {
        r = sending ? round_icon_button(region, Icon::Check, in.send_width, palette.accent, palette.accent_hover,
                                        palette.on_accent, app.tr("Send"))
                    : round_icon_button(region, Icon::Check, in.send_width, palette.surface, palette.surface_hover,
                                        palette.dim, app.tr("Send"));
      } else {
        r = round_icon_button(region, Icon::Mic, in.send_width, palette.surface, palette.surface_hover,
                              palette.secondary, app.tr("Record a voice message"));
        if (r.clicked) app.actions.push_back(app::action::StartVoiceRecording{});
        return;
      }
      if (r.clicked) send_requested = true;
    });
  }
  return send_requested;
}

}  // namespace velmora::ui::conversation
