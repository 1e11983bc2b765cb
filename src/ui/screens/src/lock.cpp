#include "velmora/ui/lock.h"

#include <algorithm>

#include "kit.h"
#include "platform/gui/widgets/text_edit.h"
#include "velmora/app/state/app.h"
#include "velmora/ui/buttons.h"
#include "velmora/ui/pieces.h"
#include "velmora/ui/progress.h"

namespace velmora::ui::lock {
namespace gui = platform::gui;
namespace {

void unlink_confirm_row(app::App& app, const tandrel::theme::Palette& p, gui::Ui& ui) {
  ui.horizontal([&](gui::Ui& row) {
    row.with_layout(gui::Layout::right_to_left(gui::Align::Center), [&](gui::Ui& rtl) {
      if (danger_button(rtl, p, tr(app, "Unlink")).clicked) app.actions.push_back(app::action::ResetLockedApp{});
      if (primary_button(rtl, p, tr(app, "Cancel"), false).clicked)
        app.actions.push_back(app::action::SetLockScreenStep{0});
    });
  });
}

}  // namespace

gui::Id password_field_id() { return gui::Id::make("app-lock-password"); }

std::uint64_t countdown_seconds(std::chrono::steady_clock::duration remaining) noexcept {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining).count();
  if (ns <= 0) return 1;
  return std::max<std::uint64_t>(1, (static_cast<std::uint64_t>(ns) + 999'999'999u) / 1'000'000'000u);
}

void lock_screen(const CardEnv& env, gui::Ui& ui) {
  app::App& app = env.app;
  const tandrel::theme::Palette p = env.palette;
  auto& lock = app.lock_screen;
  if (lock.mode == 2) {
    status_row(ui, p.accent, tr(app, "Unlinking this computer…"));
    return;
  }
  if (lock.mode == 1) {
    gui::Label(tr(app, "Unlink this computer?"))
        .font(font_of(Weight::Semibold, 16))
        .color(p.text)
        .truncate()
        .selectable(false)
        .show(ui);
    wrapped_label(ui,
                  tr(app,
                     "Without the password, the only way back in is to unlink. This removes the device from WhatsApp, "
                     "deletes the chats stored here, and turns the app lock off. You can link again with a new code."),
                  13.5f, p.text);
    ui.add_space(10);
    unlink_confirm_row(app, p, ui);
    return;
  }
  gui::Context& ctx = ui.ctx();
  gui::Label(tr(app, "Enter your password to unlock."))
      .font(gui::FontId::proportional(13.5f))
      .color(p.secondary)
      .wrap()
      .show(ui);
  // Enter is taken before the field sees it, so a one-line field does not give up its focus.
  bool enter = false;
  if (ctx.has_focus(password_field_id())) enter = ctx.consume_key(gui::Modifiers::none(), gui::Key::Enter);
  const bool pending = lock.pending.has_value();
  ui.add_enabled_ui(!pending, [&](gui::Ui& field) {
    (void)gui::TextEdit::singleline(lock.typed)
        .id(password_field_id())
        .password(true)
        .hint_text(tr(app, "Password"))
        .desired_width_full()
        .show(field);
  });
  if (!pending && !ctx.focused()) ctx.request_focus(password_field_id());
  const auto now = app.clock();
  const bool lockout = lock.lockout_until && *lock.lockout_until > now;
  if (lockout) {
    const auto remaining = *lock.lockout_until - now;
    wrapped_label(ui,
                  fill(tr(app, "Too many wrong passwords. Try again in {seconds} s."), "seconds",
                       std::to_string(countdown_seconds(remaining))),
                  13, p.danger);
    const double wait = std::min(std::chrono::duration<double>(remaining).count(), 0.25);
    ctx.request_repaint_after(gui::Duration(wait));
  } else if (lock.wrong) {
    wrapped_label(ui, tr(app, "Wrong password. Try again."), 13, p.danger);
  }
  ui.add_space(4);
  const bool can_submit = app.locked && !pending && !lockout && !lock.typed.empty();
  if (pending) {
    auto [rect, r] = ui.allocate_exact_size({20, 20}, gui::Sense::hover());
    (void)r;
    if (ui.is_rect_visible(rect)) paint_spinner(ui, rect, 20, p.accent);
  } else {
    const bool clicked = ui.add_enabled_ui(can_submit, [&](gui::Ui& scope) {
                             return primary_button(scope, p, tr(app, "Unlock"), true).clicked;
                           }).inner;
    if (can_submit && (clicked || enter)) app.actions.push_back(app::action::UnlockApp{});
  }
  ui.add_space(10);
  if (link_label(ui, tr(app, "Forgot password? Unlink this computer"), p.accent)) {
    app.actions.push_back(app::action::SetLockScreenStep{1});
  }
}

}  // namespace velmora::ui::lock
