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

EmptyState empty_state_for(app::App& app) {
  using K = settings::ChatFilter::Kind;
  const auto& acc = app.account();
  if (app.locked_chats_visible()) {
    return {theme::Icon::LockOpen, app.tr("No locked chats"), app.tr("Lock a chat from its context menu to hide it here.")};
  }
  if (acc.search_text.find_first_not_of(" \t\n") != std::string::npos) {
    return {theme::Icon::Search, app.tr("No results"), app.tr("Try another name, number, or message text.")};
  }
  if (acc.archived_open) return {theme::Icon::MessageCircle, app.tr("Nothing archived"), app.tr("Archived chats appear here.")};
  const std::string choose_all = app.tr("Choose All to see every chat.");
  switch (app.chat_filter ? K::Label : acc.account.chat_filter) {
    case K::Unread:
      return {theme::Icon::MessageCircle, app.tr("No unread chats"), choose_all};
    case K::Private:
      return {theme::Icon::MessageCircle, app.tr("No private chats"), choose_all};
    case K::Favorites:
      return {theme::Icon::MessageCircle, app.tr("No favorites yet"), choose_all};
    case K::Groups:
      return {theme::Icon::MessageCircle, app.tr("No groups"), choose_all};
    case K::Channels:
      return {theme::Icon::MessageCircle, app.tr("No channels"), choose_all};
    case K::All:
    case K::Label:
      break;
  }
  if (acc.history_loading) {
    return {theme::Icon::MessageCircle, app.tr("Loading your chats"), app.tr("Receiving history from your phone.")};
  }
  return {theme::Icon::MessageCircle, app.tr("No chats yet"), app.tr("Use New chat to message a contact or yourself.")};
}

std::size_t locked_chat_count(const app::App& app) {
  const auto& rows = app.account().chat_rows;
  return static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.locked; }));
}

gui::Response locked_chats_entry_row(app::App& app, gui::Ui& ui, const Palette& p) {
  auto [rect, response] = ui.allocate_exact_size({ui.available_width(), kRowHeight}, gui::Sense::click_only());
  const std::string title = app.tr("Locked chats");
  response.widget_info([&] { return gui::a11y::WidgetInfo::labeled(gui::a11y::Role::Button, true, title); });
  if (ui.is_rect_visible(rect)) {
    auto& painter = ui.painter();
    if (response.hovered)
      painter.rect_filled(rect.expand_sides(-8, -8, -2, -2), gui::CornerRadius::same(12), p.surface_hover);
    const float cy = rect.center().y;
    paint_icon(ui, theme::Icon::LockOpen, gui::Rect::from_center_size({rect.min.x + 38, cy}, {22, 22}), 22, p.accent);
    auto name = ui.ctx().layout(
        gui::LayoutJob::simple_singleline(title, {14.5f, gui::FontFamily::named("inter-medium")}, p.text));
    painter.galley({rect.min.x + 76, cy - name->size().y / 2}, name, p.text);
    auto count = ui.ctx().layout(gui::LayoutJob::simple_singleline(std::to_string(locked_chat_count(app)),
                                                                   gui::FontId::proportional(12.5f), p.accent));
    painter.galley({rect.max.x - 16 - count->size().x, cy - count->size().y / 2}, count, p.accent);
  }
  response.on_hover_cursor(gui::CursorIcon::PointingHand);
  if (response.clicked) app.actions.push_back(app::action::OpenLockedChats{});
  return response;
}

namespace {

// The rows of one list in a virtualised scroll area. The plain list also keeps the list at the top when a
// chat moves up, carries its offset across layout changes, remembers row rectangles and keeps opened chats
// in the Unread view.
void chat_rows_area(app::App& app, gui::Ui& ui, const Palette& palette, const std::vector<const archive::ChatRow*>& rows,
                    bool plain, bool keep_top) {
  ui.spacing_mut().item_spacing.y = 0;
  const float pitch = kRowHeight + ui.spacing().item_spacing.y;
  const char* salt = plain ? "chat-list" : "locked-chat-list";
  auto area = gui::ScrollArea::vertical().id_salt(salt).auto_shrink(false, false);
  const gui::Id area_id = ui.make_persistent_id(gui::Id::make(salt));
  const auto state = gui::ScrollState::load(ui.ctx(), area_id);
  const float offset = state ? state->offset.y : plain ? ui.ctx().get_temp<float>(saved_offset_id()).value_or(0.0f) : 0.0f;
  if (keep_top && offset <= kRowHeight) area.vertical_scroll_offset(0);
  else if (!state && plain) area.vertical_scroll_offset(offset);
  const bool keep_in_unread = plain && !app.account().archived_open;
  const auto out = area.show_rows(ui, pitch, rows.size(), [&](gui::Ui& list, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      const archive::ChatRow& chat = *rows[i];
      gui::Ui cell = list.child_ui(list.available_rect_before_wrap(), gui::Layout::top_down(gui::Align::Min),
                                   gui::Id::make("chat").with(chat.id));
      const gui::Response r = chat_row(app, cell, palette, chat);
      const gui::Rect used = cell.min_rect();
      if (plain) app.screen.chat_rows[chat.id] = r.rect;
      if (keep_in_unread && r.clicked) app.actions.push_back(app::action::KeepInUnreadFilter{chat.id});
      list.allocate_space({list.available_width(), round_32(used.height())});
    }
  });
  if (plain) ui.ctx().insert_temp(saved_offset_id(), out.state.offset.y);
}

}  // namespace

void chat_list_body(app::App& app, gui::Ui& ui, const Palette& palette) {
  app.screen.chat_rows.clear();
  // A chat moving to the top keeps a list that showed its first row at the top.
  const bool keep_top = std::exchange(app.after_send_mark, false);
  if (app.locked_chats_visible()) {
    const auto rows = app.visible_chat_rows();
    if (rows.empty()) draw_empty_state(ui, palette, empty_state_for(app));
    else chat_rows_area(app, ui, palette, rows, false, false);
    return;
  }
  if (app.search_is_chat_lock_code()) {
    (void)locked_chats_entry_row(app, ui, palette);
    return;
  }
  const std::vector<const archive::ChatRow*> rows = app.visible_chat_rows();
  if (rows.empty()) {
    draw_empty_state(ui, palette, empty_state_for(app));
    return;
  }
  chat_rows_area(app, ui, palette, rows, true, keep_top);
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
