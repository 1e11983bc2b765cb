#include <fmt/core.h>

#include <algorithm>
#include <cmath>

#include "platform/gui/layout/containers.h"
#include "platform/gui/layout/scroll_area.h"
#include "platform/gui/widgets/widgets.h"
#include "velmora/ui/buttons.h"
#include "velmora/ui/colors.h"
#include "velmora/ui/conversation/composer.h"
#include "velmora/ui/icons.h"

namespace velmora::ui::attachment_preview {
namespace {

using theme::Icon;

std::string numbered(const app::App& app, std::string_view english, std::size_t n) {
  std::string text = app.tr(english);
  if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, std::to_string(n));
  return text;
}

void pointing_hand(gui::Ui& ui, const gui::Response& r) {
  if (r.hovered) ui.ctx().set_cursor_icon(gui::CursorIcon::PointingHand);
}

}  // namespace

std::string tile_label(const app::App& app, const app::StagedAttachment& attachment, std::size_t i) {
  const std::size_t n = i + 1;
  if (attachment.kind != app::StagedAttachment::Picture) {
    // Lossy: bytes that are not text become replacement characters.
    const std::string name = attachment.path.filename().u8string().empty()
                                 ? std::string()
                                 : reinterpret_cast<const char*>(attachment.path.filename().u8string().c_str());
    if (!name.empty()) return numbered(app, "Attachment {}", n) + ": " + name;
  }
  return numbered(app, "Photo {}", n);
}

void attachment_strip(gui::Ui& ui, const app::App& app, const Palette& palette, StripInputs& in) {
  const gui::Id strip = ui.id().with("attachment-strip");
  const auto& list = *in.attachments;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& a = list[i];
    const std::string label = tile_label(app, a, i);
    auto [tile, r] = ui.allocate_exact_size({56, 56}, gui::Sense::click_only());
    if (r.gained_focus) r.scroll_to_me();
    const bool current = i == in.current;
    r.widget_info(
        [&] { return gui::a11y::WidgetInfo::selected_labeled(gui::a11y::Role::Button, true, current, label); });
    if (ui.is_rect_visible(tile)) {
      ui.painter().rect_filled(tile, gui::CornerRadius::same(6), palette.surface_hover);
      // Only pictures held in memory have a thumbnail; files show the file icon.
      const auto tex = a.kind == app::StagedAttachment::Picture ? attachment_image(ui, a) : std::nullopt;
      if (tex && a.picture.width > 0 && a.picture.height > 0) {
        const gui::Vec2 size{float(a.picture.width), float(a.picture.height)};
        const float scale = std::min(48.0f / size.x, 48.0f / size.y);
        ui.painter().image(*tex, gui::Rect::from_center_size(tile.center(), size * scale), gui::Rect{{0, 0}, {1, 1}},
                           gui::Color32::white());
      } else {
        paint_icon(ui, Icon::FileText, tile, 24, palette.secondary);
      }
      if (current)
        ui.painter().rect_stroke(tile, gui::CornerRadius::same(6), {2, palette.accent}, gui::StrokeKind::Inside);
    }
    bool removed = false;
    if (r.hovered || current || r.has_focus) {
      const gui::Rect corner{{tile.max.x - 20, tile.min.y}, {tile.max.x, tile.min.y + 20}};
      const gui::Response x = ui.interact(corner, strip.with("remove").with(a.id), gui::Sense::click_only());
      x.widget_info([] { return gui::a11y::WidgetInfo::labeled(gui::a11y::Role::Button, true, "Remove attachment"); });
      if (ui.is_rect_visible(corner)) {
        ui.painter().circle_filled(corner.center(), 10, palette.overlay);
        paint_icon(ui, Icon::X, corner, 12, palette.text);
      }
      pointing_hand(ui, x);
      if (x.clicked) {
        in.remove = i;
        removed = true;
      }
    }
    gui::on_hover_text(r, label);
    if (!removed && r.clicked) ui.ctx().insert_temp(in.pick_key, a.id);
  }
  auto [add, r] = ui.allocate_exact_size({56, 56}, gui::Sense::click_only());
  if (r.gained_focus) r.scroll_to_me();
  const std::string add_label = app.tr("Add attachments");
  r.widget_info([&] { return gui::a11y::WidgetInfo::labeled(gui::a11y::Role::Button, true, add_label); });
  if (ui.is_rect_visible(add)) {
    const bool lit = r.hovered || r.has_focus;
    if (lit) ui.painter().rect_filled(add, gui::CornerRadius::same(6), palette.surface_hover);
    ui.painter().rect_stroke(add, gui::CornerRadius::same(6), {1, scaled(palette.secondary, 0.5f)},
                             gui::StrokeKind::Inside);
    paint_icon(ui, Icon::Plus, add, 22, lit ? palette.text : palette.secondary);
  }
  pointing_hand(ui, r);
  gui::on_hover_text(r, add_label);
  in.add_clicked = r.clicked;
}

gui::Id chat_memory_id(const app::App& app) {
  const auto& acc = app.account();
  gui::Id id = gui::Id::make(acc.id());
  return acc.open_chat() ? id.with(*acc.open_chat()).with(1) : id.with(0);
}

std::size_t selected_attachment_index(const app::App& app, gui::Context& ctx) {
  const auto picked = ctx.get_temp<std::uint64_t>(chat_memory_id(app));
  if (!picked) return 0;
  for (std::size_t i = 0; i < app.staged.size(); ++i)
    if (app.staged[i].id == *picked) return i;
  return 0;
}

std::uint8_t attachment_strip_panel(app::App& app, gui::Ui& ui, const archive::ChatRow& chat, const Palette& palette) {
  const auto& acc = app.account();
  const bool selecting = app.message_selection && acc.open_chat() && app.message_selection->first == *acc.open_chat();
  if (app.staged.empty() || chat.read_only || chat.left || chat.kind.value == archive::ChatKind::Broadcast ||
      selecting || app.editing || app.voice_recorder)
    return 2;
  StripInputs in;
  in.attachments = &app.staged;
  in.current = selected_attachment_index(app, ui.ctx());
  in.pick_key = chat_memory_id(app);
  bool send = false;
  ui.allocate_ui_with_layout(
      {ui.available_width(), 56}, gui::Layout::left_to_right(gui::Align::Center), [&](gui::Ui& row) {
        const float width = std::max(row.available_width() - 60, 0.0f);
        row.allocate_ui_with_layout({width, 56}, gui::Layout::left_to_right(gui::Align::Center), [&](gui::Ui& region) {
          gui::ScrollArea::horizontal().id_salt("attachment-scroller").max_height(56).show(region, [&](gui::Ui& strip) {
            strip.horizontal([&](gui::Ui& h) { attachment_strip(h, app, palette, in); });
          });
        });
        send = round_icon_button(row, theme::Icon::Send, 44, palette.accent, palette.accent_hover, palette.on_accent,
                                 app.tr("Send"))
                   .clicked;
      });
  if (in.remove && *in.remove < app.staged.size())
    app.actions.push_back(app::action::RemoveAttachment{app.staged[*in.remove].id});
  if (in.add_clicked) app.actions.push_back(app::action::PickFilesToSend{false});
  return send ? 1 : 0;
}

std::string format_file_size(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB"};
  double v = static_cast<double>(bytes) / 1024.0;
  std::size_t u = 0;
  while (v >= 1000.0 && u + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++u;
  }
  return fmt::format("{:.1f}{}", v, kUnits[u]);
}

}  // namespace velmora::ui::attachment_preview
