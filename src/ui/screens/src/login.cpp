#include "velmora/ui/login.h"

#include <algorithm>
#include <cmath>

#include "kit.h"
#include "platform/gui/layout/containers.h"
#include "velmora/app/state/app.h"
#include "velmora/qr/qr.h"
#include "velmora/ui/buttons.h"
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

void copy_code_row(app::App& app, const tandrel::theme::Palette& p, gui::Ui& ui, const std::string& code) {
  ui.horizontal([&](gui::Ui& row) {
    row.add_space(std::round(std::max(0.0f, (row.available_width() - 200.0f) / 2.0f) * 32.0f) / 32.0f);
    if (text_button(row, p, theme::Icon::Copy, tr(app, "Copy code"), false).clicked)
      app.actions.push_back(app::action::CopyText{code});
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
  copy_code_row(app, p, ui, code);
}

void failed_actions_row(app::App& app, const tandrel::theme::Palette& p, gui::Ui& ui, bool archive_key) {
  ui.horizontal([&](gui::Ui& row) {
    if (primary_button(row, p, tr(app, "Try again"), true).clicked) app.actions.push_back(app::action::ReconnectNow{});
    if (archive_key && primary_button(row, p, tr(app, "Start over…"), false).clicked) {
      app.actions.push_back(app::action::OpenDialog{app::Dialog{app::Dialog::StartOver, std::nullopt, {}}});
    }
  });
}

// The code as one picture on whole physical pixels: the window's anti-aliased edges would open seams
// between the rows of rectangles.
void paint_qr(gui::Ui& ui, gui::Rect square, const qr::QrMatrix& matrix, const std::string& text) {
  gui::Context& ctx = ui.ctx();
  const float ppp = ctx.pixels_per_point();
  const auto layout = qr::qr_layout(square, matrix.width, ppp);
  if (!layout) return;
  const auto module_px = static_cast<std::size_t>(std::lround(layout->module * ppp));
  const std::size_t side = module_px * static_cast<std::size_t>(matrix.width);
  const gui::Id key = gui::Id::make("velmora-login-qr", text, module_px);
  auto texture = ctx.get_temp<gui::image::TextureHandle>(key);
  if (!texture) {
    gui::ColorImage image = gui::ColorImage::filled({side, side}, gui::Color32::white());
    for (std::size_t y = 0; y < side; ++y)
      for (std::size_t x = 0; x < side; ++x)
        if (matrix.dark(int(x / module_px), int(y / module_px))) image.at(x, y) = gui::Color32::black();
    texture = upload_texture(ctx, "velmora-login-qr", std::move(image));
    ctx.insert_temp(key, *texture);
  }
  const gui::Rect light = layout->square;
  ui.painter().rect_filled(light, gui::CornerRadius::same(4), gui::Color32::white());
  const float quiet = qr::kQuietZone * layout->module;
  gui::Pos2 at{std::round((light.min.x + quiet) * ppp) / ppp, std::round((light.min.y + quiet) * ppp) / ppp};
  const float points = float(side) / ppp;
  ui.painter().image(texture->id(), gui::Rect::from_min_size(at, {points, points}), gui::Rect{{0, 0}, {1, 1}},
                     gui::Color32::white());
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
    paint_qr(ui, square, *matrix, text);
  } else {
    ui.painter().rect_filled(square, gui::CornerRadius::same(8), p.surface);
    paint_icon(ui, theme::Icon::CircleAlert, square, 32, p.danger);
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
      icon_image(ui, theme::Icon::Smartphone, 28, p.warning);
      wrapped_label(ui, tr(app, "This computer was unlinked from your phone. Requesting a new code."), 14, p.text);
      ui.add_space(8);
      status_row(ui, p.accent, tr(app, "Requesting a new code…"));
      break;
    case View::Failed: {
      const bool archive_key = archive_key_problem(state.reason);
      icon_image(ui, theme::Icon::CircleAlert, 28, p.danger);
      gui::Label(state.reason).font(gui::FontId::proportional(13.5f)).color(p.danger).wrap().show(ui);
      ui.add_space(12);
      failed_actions_row(app, p, ui, archive_key);
      break;
    }
  }
  // The account row of the settings pages goes here; it draws nothing with a single account.
  ui.add_space(18);
  wrapped_label(ui, tr(app, "Unofficial client. Using it may be against WhatsApp's terms of service."), 11.5f, p.dim);
}

}  // namespace velmora::ui::login
