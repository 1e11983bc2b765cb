#include <algorithm>
#include <cmath>

#include "kit.h"
#include "platform/gui/layout/containers.h"
#include "platform/gui/widgets/text_edit.h"
#include "velmora/app/state/app.h"
#include "velmora/ui/buttons.h"
#include "velmora/ui/pieces.h"
#include "velmora/ui/window.h"

namespace velmora::ui {
namespace gui = platform::gui;
namespace {

gui::Rect content_rect(gui::Context& ctx) {
  return ctx.input_mut([](auto& input) { return input.content_rect(); });
}

// One toast's row: its text, and for an error a copy and a dismiss control. (The conversation's own toast
// row takes this place when it comes.)
void toast_row(app::App& app, const tandrel::theme::Palette& p, gui::Ui& ui, const app::Toast& toast, std::size_t index,
               float wrap, std::vector<app::UiAction>& actions) {
  gui::LayoutJob job = gui::LayoutJob::simple(toast.text, font_of(Weight::Medium, 13.5f), p.text, wrap);
  ui.horizontal([&](gui::Ui& row) {
    gui::Label::from_job(job).wrap().selectable(false).show(row);
    if (!toast.is_error) return;
    if (text_button(row, p, theme::Icon::Copy, tr(app, "Copy this message"), false).clicked)
      actions.push_back(app::action::CopyText{toast.text});
    if (text_button(row, p, theme::Icon::X, tr(app, "Dismiss"), false).clicked)
      actions.push_back(app::action::DismissToast{index});
  });
}

}  // namespace

gui::Id toast_keep_clear_id() { return gui::Id::make("velmora-toast-keep-clear"); }

float toast_opacity(double t) noexcept {
  double o = 1.0;
  if (t < 0.15) {
    o = t / 0.15;
  } else if (t > 2.8) {
    o = std::clamp((3.2 - t) / 0.4, 0.0, 1.0);
  }
  return static_cast<float>(std::clamp(o, 0.0, 1.0));
}

float toast_wrap_width(float content_width) noexcept {
  return std::min(360.0f, std::max(80.0f, content_width - 150.0f));
}

void paint_toast_stack(app::App& app, gui::Context& ctx) {
  if (app.toasts.empty()) return;
  const auto p = ui_palette(app.palette);
  const bool interactive = std::any_of(app.toasts.begin(), app.toasts.end(), [](const auto& t) { return t.is_error; });
  const gui::Rect content = content_rect(ctx);
  float dy = 20;
  if (auto edge = ctx.get_temp<float>(toast_keep_clear_id()))
    dy = std::round(content.max.y * 32.0f) / 32.0f - *edge + 12.0f;
  std::vector<app::UiAction> collected;
  const auto now = app.clock();
  gui::Area(gui::Id::make("velmora-toasts"))
      .order(gui::Order::Tooltip)
      .anchor(gui::Align2::right_bottom(), {-20, -dy})
      .interactable(interactive)
      .show(ctx, [&](gui::Ui& ui) {
        // Right-aligned: every toast's right edge sits the same distance from the window's.
        ui.with_layout(gui::Layout::top_down(gui::Align::Max), [&](gui::Ui& ui) {
          ui.spacing_mut().item_spacing.y = 8;
          const float wrap = toast_wrap_width(content.width());
          for (std::size_t i = 0; i < app.toasts.size(); ++i) {
            const app::Toast& toast = app.toasts[i];
            const double age = std::chrono::duration<double>(now - toast.created).count();
            ui.scope([&](gui::Ui& one) {
              if (!toast.is_error && std::isfinite(age)) one.multiply_opacity(std::min(1.0f, toast_opacity(age)));
              gui::Frame frame;
              frame.fill = p.overlay;
              frame.stroke = gui::Stroke{1, p.outline};
              frame.corner_radius = gui::CornerRadius::same(8);
              frame.inner_margin = {14, 14, 10, 10};
              frame.shadow = gui::Shadow{0, 6, 20, 0, p.shadow};
              frame.show(one, [&](gui::Ui& inner) {
                const auto galley = inner.ctx().layout(
                    gui::LayoutJob::simple(toast.text, font_of(Weight::Medium, 13.5f), p.text, wrap));
                inner.set_width(galley->size().x + 26.0f + (toast.is_error ? 64.0f : 0.0f));
                toast_row(app, p, inner, toast, i, wrap, collected);
              });
            });
          }
        });
      });
  for (auto& a : collected) app.actions.push_back(std::move(a));
}

void drop_overlay(app::App& app, gui::Context& ctx) {
  const auto p = ui_palette(app.palette);
  const app::ChatRow* chat = app.current_chat();
  const std::string text = fill(tr(app, "Drop to send to {name}"), "name", chat ? app.chat_title(*chat) : "");
  gui::Area(gui::Id::make("velmora-drop-overlay"))
      .order(gui::Order::Foreground)
      .anchor(gui::Align2::center_center(), {0, 0})
      .movable(false)
      .interactable(false)
      .show(ctx, [&](gui::Ui& ui) {
        gui::Frame frame;
        frame.fill = p.overlay;
        frame.stroke = gui::Stroke{2, p.accent};
        frame.corner_radius = gui::CornerRadius::same(12);
        frame.inner_margin = {28, 28, 20, 20};
        frame.show(ui, [&](gui::Ui& inner) {
          inner.with_layout(gui::Layout::top_down(gui::Align::Center), [&](gui::Ui& col) {
            icon_image(col, theme::Icon::Paperclip, 28, p.accent);
            gui::Label(text).font(font_of(Weight::Semibold, 15)).color(p.text).selectable(false).show(col);
          });
        });
      });
}

void modal_dialogs(app::App& app, gui::Context& ctx) {
  if (!app.dialog || app.dialog->kind != app::Dialog::LinkWithPhone) return;
  // The phone-number link; the other dialogs come with the dialog host.
  const auto p = ui_palette(app.palette);
  gui::Frame frame;
  frame.fill = p.panel;
  frame.stroke = gui::Stroke{1, p.outline};
  frame.corner_radius = gui::CornerRadius::same(12);
  frame.inner_margin = gui::Margin::same(20);
  const auto out = gui::Modal(gui::Id::make("velmora-link-phone")).frame(frame).show(ctx, [&](gui::Ui& ui) {
    ui.set_width(380);
    gui::Label(tr(app, "Link with a phone number")).font(font_of(Weight::Semibold, 18)).color(p.text).show(ui);
    gui::Label(tr(app,
                  "Enter the WhatsApp phone number with its country code. Do not include a plus sign or leading "
                  "zero. You will get a code to enter on the phone."))
        .font(gui::FontId::proportional(13))
        .color(p.secondary)
        .wrap()
        .show(ui);
    ui.add_space(4);
    const gui::Id field = gui::Id::make("link-phone-number");
    bool enter = false;
    if (ctx.has_focus(field)) enter = ctx.consume_key(gui::Modifiers::none(), gui::Key::Enter);
    std::string& number = app.account().link_phone_number;
    gui::Frame box;
    box.fill = p.surface;
    box.corner_radius = gui::CornerRadius::same(8);
    box.inner_margin = {12, 12, 8, 8};
    box.show(ui, [&](gui::Ui& inner) {
      inner.horizontal([&](gui::Ui& row) {
        gui::Label("+").font(font_of(Weight::Semibold, 16)).color(p.secondary).selectable(false).show(row);
        (void)gui::TextEdit::singleline(number)
            .id(field)
            .font(gui::FontId::proportional(16))
            .hint_text("15551234567")
            .frame(false)
            .desired_width_full()
            .show(row);
      });
    });
    if (number.empty() && !ctx.has_focus(field)) ctx.request_focus(field);
    ui.add_space(8);
    const auto digits = std::count_if(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool ready = digits >= 7;
    ui.with_layout(gui::Layout::right_to_left(gui::Align::Center), [&](gui::Ui& row) {
      const auto get =
          row.add_enabled_ui(ready, [&](gui::Ui& s) { return primary_button(s, p, tr(app, "Get a code"), true); });
      if (!ready)
        gui::on_disabled_hover_text(get.inner, tr(app, "Enter the whole number, starting with the country code"));
      if (ready && (get.inner.clicked || enter)) app.actions.push_back(app::action::LinkWithPhoneNumber{number});
      if (primary_button(row, p, tr(app, "Cancel"), false).clicked) app.actions.push_back(app::action::CloseDialog{});
    });
  });
  if (out.should_close) app.actions.push_back(app::action::CloseDialog{});
}

}  // namespace velmora::ui
