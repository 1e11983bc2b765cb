#include "velmora/ui/login.h"

#include <algorithm>
#include <cmath>

#include "kit.h"
#include "platform/gui/layout/containers.h"
#include "velmora/app/state/app.h"
#include "velmora/qr/qr.h"
#include "velmora/ui/pieces.h"

namespace velmora::ui::login {
namespace gui = platform::gui;
using Kind = backend::LinkState::Kind;
namespace {

void step_row(gui::Ui& ui, const tandrel::theme::Palette& p, int index, const std::string& text) {
  ui.horizontal([&](gui::Ui& row) {
    row.add_space(12);
    gui::Label(std::to_string(index + 1) + ".")
        .font(font_of(Weight::Semibold, 13))
        .color(p.accent)
        .truncate()
        .selectable(false)
        .show(row);
    gui::Label(text).font(gui::FontId::proportional(13)).color(p.secondary).truncate().selectable(false).show(row);
  });
}

void copy_code_row(app::App& app, gui::Ui& ui, const std::string& code) {
  ui.horizontal([&](gui::Ui& row) {
    row.add_space(std::round(std::max(0.0f, (row.available_width() - 200.0f) / 2.0f) * 32.0f) / 32.0f);
    if (gui::Button(tr(app, "Copy code")).show(row).clicked) app.actions.push_back(app::action::CopyText{code});
  });
}

void pairing_code_panel(app::App& app, const tandrel::theme::Palette& p, gui::Ui& ui, const std::string& code,
                        const std::optional<std::string>& phone) {
  gui::Label(tr(app, "Enter this code on your phone"))
      .font(font_of(Weight::Semibold, 16))
      .color(p.text)
      .truncate()
      .selectable(false)
      .show(ui);
  if (phone) {
    gui::Label(fill(tr(app, "for +{phone}"), "phone", *phone))
        .font(gui::FontId::proportional(13))
        .color(p.secondary)
        .truncate()
        .selectable(false)
        .show(ui);
  }
  ui.add_space(8);
  gui::Frame frame;
  frame.fill = p.surface;
  frame.corner_radius = gui::CornerRadius::same(8);
  frame.inner_margin = {22, 22, 12, 12};
  frame.show(ui, [&](gui::Ui& inner) {
    gui::Label(display_code(code)).font(font_of(Weight::Bold, 30)).color(p.text).selectable(false).show(inner);
  });
  ui.add_space(8);
  step_row(ui, p, 0, tr(app, "Open WhatsApp on your phone"));
  step_row(ui, p, 1, tr(app, "Tap Menu or Settings, then Linked devices"));
  step_row(ui, p, 2, tr(app, "Tap Link a device, then Link with phone number instead"));
  ui.add_space(10);
  copy_code_row(app, ui, code);
}

void failed_actions_row(app::App& app, gui::Ui& ui, bool archive_key) {
  ui.horizontal([&](gui::Ui& row) {
    if (gui::Button(tr(app, "Try again")).show(row).clicked) app.actions.push_back(app::action::ReconnectNow{});
    if (archive_key && gui::Button(tr(app, "Start over…")).show(row).clicked) {
      app.actions.push_back(app::action::OpenDialog{app::Dialog{app::Dialog::StartOver, std::nullopt, {}}});
    }
  });
}

}  // namespace

View view_of(const backend::LinkState& s) noexcept {
  switch (s.kind) {
    case Kind::Starting:
    case Kind::Connecting:
      return View::Connecting;
    case Kind::Connected:
    case Kind::Disconnected:
      return View::WaitingForChats;
    case Kind::Unlinked:
      if (s.pairing_code) return View::PairingCode;
      if (s.pairing_phone) return View::RequestingCode;
      if (s.qr_code) return View::Qr;
      return View::WaitingForCode;
    case Kind::LoggedOut:
      return View::LoggedOut;
    case Kind::Failed:
      break;
  }
  return View::Failed;
}

std::string display_code(std::string_view code) {
  if (code.size() == 8 && code.find('-') == std::string_view::npos &&
      (static_cast<unsigned char>(code[4]) & 0xC0) != 0x80) {
    return std::string(code.substr(0, 4)) + "-" + std::string(code.substr(4));
  }
  return std::string(code);
}

bool archive_key_problem(std::string_view m) noexcept {
  return m.find("OS keyring key is missing") != std::string_view::npos ||
         m.find("archive key in the OS keyring is invalid") != std::string_view::npos ||
         m.find("could not be unlocked with its OS keyring key") != std::string_view::npos;
}

void qr_panel(app::App& app, const tandrel::theme::Palette& p, gui::Ui& ui, const std::string& text) {
  gui::Label(tr(app, "Link this computer"))
      .font(font_of(Weight::Semibold, 16))
      .color(p.text)
      .selectable(false)
      .show(ui);
  auto [square, r] = ui.allocate_exact_size({260, 260}, gui::Sense::hover());
  (void)r;
  if (auto matrix = qr::qr_matrix(text)) {
    qr::paint_qr_code(ui.painter(), ui.ctx().pixels_per_point(), square, *matrix, gui::Color32::black(),
                      gui::Color32::white());
  } else {
    ui.painter().rect_filled(square, gui::CornerRadius::same(8), p.surface);
    gui::Ui centre =
        ui.child_ui(gui::Rect::from_center_size(square.center(), {32, 32}), gui::Layout::top_down(gui::Align::Center));
    icon_image(centre, "lucide-circle-alert", 32, p.danger);
  }
  ui.add_space(4);
  step_row(ui, p, 0, tr(app, "Open WhatsApp on your phone"));
  step_row(ui, p, 1, tr(app, "Tap Menu or Settings, then Linked devices"));
  step_row(ui, p, 2, tr(app, "Tap Link a device and point the phone at this code"));
  ui.add_space(10);
  if (link_label(ui, tr(app, "Link with phone number instead"), p.link)) {
    app.actions.push_back(app::action::OpenDialog{app::Dialog{app::Dialog::LinkWithPhone, std::nullopt, {}}});
  }
}

void login_screen(const CardEnv& env, gui::Ui& ui) {
  app::App& app = env.app;
  const tandrel::theme::Palette p = env.palette;
  const backend::LinkState state = app.account().link_state;
  switch (view_of(state)) {
    case View::Connecting:
      status_row(ui, p.accent, tr(app, "Connecting to WhatsApp…"));
      break;
    case View::WaitingForChats:
      status_row(ui, p.accent, tr(app, "Linked. Waiting for your chats…"));
      break;
    case View::PairingCode:
      pairing_code_panel(app, p, ui, *state.pairing_code, state.pairing_phone);
      break;
    case View::RequestingCode:
      status_row(ui, p.accent, fill(tr(app, "Requesting a code for +{phone}…"), "phone", *state.pairing_phone));
      break;
    case View::Qr:
      qr_panel(app, p, ui, *state.qr_code);
      break;
    case View::WaitingForCode:
      status_row(ui, p.accent, tr(app, "Waiting for a code from WhatsApp…"));
      break;
    case View::LoggedOut:
      icon_image(ui, "lucide-smartphone", 28, p.warning);
      wrapped_label(ui, tr(app, "This computer was unlinked from your phone. Requesting a new code."), 14, p.text);
      ui.add_space(8);
      status_row(ui, p.accent, tr(app, "Requesting a new code…"));
      break;
    case View::Failed: {
      const bool archive_key = archive_key_problem(state.reason);
      icon_image(ui, "lucide-circle-alert", 28, p.danger);
      gui::Label(state.reason).font(gui::FontId::proportional(13.5f)).color(p.danger).wrap().show(ui);
      ui.add_space(12);
      failed_actions_row(app, ui, archive_key);
      break;
    }
  }
  // The account row of the settings pages goes here; it draws nothing with a single account.
  ui.add_space(18);
  wrapped_label(ui, tr(app, "Unofficial client. Using it may be against WhatsApp's terms of service."), 11.5f, p.dim);
}

}  // namespace velmora::ui::login
