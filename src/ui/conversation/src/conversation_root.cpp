#include "velmora/ui/conversation/conversation_root.h"

#include <algorithm>

#include <fmt/format.h>

#include "velmora/emoji/emoji_text.h"
#include "velmora/ui/conversation/plain_text.h"
#include "velmora/ui/icons.h"

namespace velmora::ui::conversation {
namespace {

namespace gui = platform::gui;

void centred_text(gui::Ui& ui, const std::string& text, gui::FontId font, gui::Color32 colour, gui::Pos2 centre) {
  auto galley = ui.ctx().layout(gui::LayoutJob::simple_singleline(text, std::move(font), colour));
  ui.painter().galley(centre - galley->size() / 2, galley, colour);
}

gui::Id pin_cursor_id(const std::string& chat) { return gui::Id::make("pin-cursor").with(chat); }

std::string fill_named(std::string text, std::string_view key, std::string_view value) {
  if (const auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
  return text;
}

}  // namespace

void empty_conversation(app::App& app, gui::Ui& ui, const tandrel::theme::Palette& p) {
  const gui::Rect pane = ui.max_rect();
  const float cx = pane.center().x;
  const float y0 = pane.center().y - 30;
  const gui::Pos2 mark{cx, y0 - 60};
  ui.painter().circle_filled(mark, 36, p.surface);
  paint_icon(ui, theme::Icon::MessageCircle, gui::Rect::from_center_size(mark + gui::Vec2{0.648f, -0.648f}, {48.528f, 48.528f}),
             48.528f, p.dim);
  centred_text(ui, "Velmora", gui::FontId{24, gui::FontFamily::named("inter-bold")}, p.text, {cx, y0});
  const bool has_chats = !app.account().chat_rows.empty();
  centred_text(ui,
               app.tr(has_chats ? "Select a chat on the left." : "Your chats appear on the left as they load."),
               gui::FontId::proportional(14), p.secondary, {cx, y0 + 30});
  if (app.settings.show_shortcut_hints)
    centred_text(ui, app.tr("Ctrl+K to search \u00b7 ? for keyboard shortcuts"), gui::FontId::proportional(12.5f), p.dim,
                 {cx, y0 + 56});
}

std::vector<archive::PinnedMessageRow> active_pins(std::span<const archive::PinnedMessageRow> pins, std::int64_t now) {
  std::vector<archive::PinnedMessageRow> kept;
  for (const auto& pin : pins)
    if (pin.expires_at > now) kept.push_back(pin);
  return kept;
}

bool pinned_bar(app::App& app, gui::Ui& ui, const tandrel::theme::Palette& p, const archive::ChatRow& chat,
                std::int64_t now) {
  const auto& all = app.account().pinned_messages;
  const auto found = all.find(chat.id);
  if (found == all.end()) return false;
  const auto pins = active_pins(found->second, now);
  if (pins.empty()) return false;
  gui::Context& ctx = ui.ctx();
  std::int64_t earliest = pins.front().expires_at;
  for (const auto& pin : pins) earliest = std::min(earliest, pin.expires_at);
  ctx.request_repaint_after(gui::Duration(static_cast<double>(std::min<std::int64_t>(earliest - now, 86400) + 1)));

  const auto cursor = ctx.get_temp<std::string>(pin_cursor_id(chat.id));
  std::size_t c = 0;
  if (cursor)
    for (std::size_t i = 0; i < pins.size(); ++i)
      if (pins[i].id == *cursor) c = i;
  const std::size_t n = pins.size();
  const auto& shown = pins[c];

  auto [bar, response] = ui.allocate_exact_size({ui.available_width(), 44}, gui::Sense::click_only());
  if (ui.is_rect_visible(bar)) {
    auto& painter = ui.painter();
    painter.rect_filled(bar, gui::CornerRadius{}, response.hovered ? p.surface_hover : p.panel);
    const float h = std::max((bar.height() - 16 - static_cast<float>(n - 1) * 2) / static_cast<float>(n), 1.0f);
    for (std::size_t i = 0; i < n; ++i) {
      const float top = bar.min.y + 8 + static_cast<float>(i) * (h + 2);
      painter.rect_filled(gui::Rect{{bar.min.x + 12, top}, {bar.min.x + 15, top + h}}, gui::CornerRadius::same(2),
                          i == n - 1 - c ? p.accent : p.dim);
    }
    paint_icon(ui, theme::Icon::Pin, gui::Rect::from_center_size(gui::Pos2{bar.min.x + 33, bar.center().y}, {14, 14}), 14,
               p.accent);
    const auto participant = [&](std::string_view a) { return app.mention_label(a); };
    const std::string text = markup_plain_text(app.render_mentions(shown.preview), {}, participant);
    const float width = std::max(bar.max.x - 12 - (bar.min.x + 49), 1.0f);
    auto job = gui::LayoutJob::simple_singleline(text, gui::FontId::proportional(13), p.text);
    job.wrap.max_width = width;
    job.wrap.max_rows = 1;
    auto galley = ctx.layout(std::move(job));
    painter.galley(gui::Pos2{bar.min.x + 49, bar.center().y - galley->size().y / 2}, galley, p.text);
  }
  const std::string label =
      fill_named(fill_named(fill_named(app.tr("Pinned message {index} of {count}: {text}"), "{index}",
                                       std::to_string(c + 1)),
                            "{count}", std::to_string(n)),
                 "{text}", shown.preview);
  response.widget_info([label] { return gui::a11y::WidgetInfo::labeled(gui::a11y::Role::Button, true, label); });
  if (response.clicked) {
    app.actions.push_back(app::action::JumpToMessage{chat.id, shown.id});
    ctx.insert_temp(pin_cursor_id(chat.id), pins[(c + 1) % n].id);
  }
  return true;
}

}  // namespace velmora::ui::conversation
