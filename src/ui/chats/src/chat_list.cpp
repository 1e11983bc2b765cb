#include <algorithm>
#include <cmath>

#include "platform/gui/layout/scroll_area.h"
#include "platform/gui/widgets/widgets.h"
#include "velmora/ui/buttons.h"
#include "velmora/ui/chats/chat_list.h"

namespace velmora::ui::chats {
namespace {

constexpr float kHeaderHeight = 44;

float round_32(float v) { return std::round(v * 32.0f) / 32.0f; }

gui::Id saved_offset_id() { return gui::Id::make("velmora-chat-list-offset"); }

void draw_empty_state(gui::Ui& ui, const Palette& p, const EmptyState& e) {
  ui.with_layout(gui::Layout::top_down(gui::Align::Center), [&](gui::Ui& col) {
    col.add_space(48);
    auto [box, r] = col.allocate_exact_size({40, 40}, gui::Sense::hover());
    (void)r;
    paint_icon(col, e.icon, box, 40, p.dim);
    col.add_space(10);
    gui::Label(e.title).font({15, gui::FontFamily::named("inter-semibold")}).color(p.text).selectable(false).show(col);
    gui::Label(e.body).font(gui::FontId::proportional(13)).color(p.secondary).wrap().selectable(false).show(col);
  });
}

}  // namespace

float reveal_offset(float offset, float viewport, std::size_t index, float pitch) {
  const float top = static_cast<float>(index) * pitch;
  if (offset > top) return top;
  if (top + kRowHeight > offset + viewport) return std::max(top + kRowHeight - viewport, 0.0f);
  return offset;
}

EmptyState empty_state_for(const app::App& app) {
  const auto& acc = app.account();
  const bool locked = app.locked_chats_open;
  if (locked) {
    return {theme::Icon::LockOpen, app.tr("No locked chats"), app.tr("Lock a chat from its context menu to hide it here.")};
  }
  if (acc.search_text.find_first_not_of(" \t\n") != std::string::npos) {
    return {theme::Icon::Search, app.tr("No results"), app.tr("Try another name, number, or message text.")};
  }
  if (acc.history_loading) {
    return {theme::Icon::MessageCircle, app.tr("Loading your chats"), app.tr("Receiving history from your phone.")};
  }
  return {theme::Icon::MessageCircle, app.tr("No chats yet"), app.tr("Use New chat to message a contact or yourself.")};
}

void chat_list_body(app::App& app, gui::Ui& ui, const Palette& palette) {
  app.screen.chat_rows.clear();
  const std::vector<const archive::ChatRow*> rows = app.visible_chat_rows();
  if (rows.empty()) {
    draw_empty_state(ui, palette, empty_state_for(app));
    return;
  }
  ui.spacing_mut().item_spacing.y = 0;
  const float pitch = kRowHeight + ui.spacing().item_spacing.y;
  auto area = gui::ScrollArea::vertical().id_salt("chat-list").auto_shrink(false, false);
  const gui::Id area_id = ui.make_persistent_id(gui::Id::make("chat-list"));
  // A chat moving to the top keeps a list that showed its first row at the top.
  const bool keep_top = std::exchange(app.after_send_mark, false);
  const auto state = gui::ScrollState::load(ui.ctx(), area_id);
  const float offset = state ? state->offset.y : ui.ctx().get_temp<float>(saved_offset_id()).value_or(0.0f);
  if (keep_top && offset <= kRowHeight) area.vertical_scroll_offset(0);
  else if (!state) area.vertical_scroll_offset(offset);
  const auto out = area.show_rows(ui, pitch, rows.size(), [&](gui::Ui& list, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      const archive::ChatRow& chat = *rows[i];
      gui::Ui cell = list.child_ui(list.available_rect_before_wrap(), gui::Layout::top_down(gui::Align::Min),
                                   gui::Id::make("chat").with(chat.id));
      const gui::Response r = chat_row(app, cell, palette, chat);
      const gui::Rect used = cell.min_rect();
      app.screen.chat_rows[chat.id] = r.rect;
      list.allocate_space({list.available_width(), round_32(used.height())});
    }
  });
  ui.ctx().insert_temp(saved_offset_id(), out.state.offset.y);
}

void chat_list_header(app::App& app, gui::Ui& ui, const Palette& p) {
  auto [rect, r] = ui.allocate_exact_size({ui.available_width(), kHeaderHeight}, gui::Sense::hover());
  (void)r;
  gui::Ui row = ui.child_ui(rect.expand_sides(-14, -10, 0, 0), gui::Layout::left_to_right(gui::Align::Center));
  const std::string title = app.locked_chats_open ? app.tr("Locked chats") : app.tr("Chats");
  auto galley = row.ctx().layout(
      gui::LayoutJob::simple_singleline(title, {20, gui::FontFamily::named("inter-bold")}, p.text));
  const float reserved = 30 + row.spacing().item_spacing.x;
  // The title shows whole or not at all.
  if (galley->size().x <= row.available_width() - reserved) {
    auto [title_rect, tr] = row.allocate_exact_size(galley->size(), gui::Sense::hover());
    (void)tr;
    row.painter().galley(title_rect.min, galley, p.text);
  }
  row.with_layout(gui::Layout::right_to_left(gui::Align::Center), [&](gui::Ui& right) {
    if (icon_button(right, theme::Icon::SquarePen, 18, p.secondary, p.text, "New chat").clicked) {
      app.actions.push_back(app::action::OpenDialog{app::Dialog{app::Dialog::NewChat, std::nullopt, {}}});
    }
  });
}

void chat_list_column(app::App& app, gui::Ui& ui, const Palette& palette) {
  chat_list_header(app, ui, palette);
  chat_list_body(app, ui, palette);
}

}  // namespace velmora::ui::chats
