#include "velmora/ui/conversation/selection_bar.h"

#include <algorithm>
#include <set>

#include "platform/gui/layout/containers.h"
#include "platform/gui/widgets/widgets.h"
#include "velmora/ui/buttons.h"
#include "velmora/ui/conversation/menu_rows.h"
#include "velmora/ui/conversation/message_description.h"

namespace velmora::ui::conversation {
namespace {

namespace gui = platform::gui;
namespace kind = content::kind;

constexpr std::int64_t kForEveryoneWindow = 172800;

}  // namespace

bool can_delete_for_everyone(std::span<const archive::StoredMessage> messages, std::span<const std::string> selected,
                             std::int64_t now) {
  if (selected.empty()) return false;
  std::set<std::string_view> wanted(selected.begin(), selected.end());
  std::size_t qualifying = 0;
  for (const auto& m : messages) {
    if (wanted.erase(m.id) == 0) continue;
    if (!m.from_me || std::holds_alternative<kind::Revoked>(m.content) ||
        std::holds_alternative<kind::DisappearingTimer>(m.content) || now - m.timestamp > kForEveryoneWindow)
      return false;
    if (++qualifying == selected.size()) return true;
  }
  return false;
}

void selection_delete_menu(gui::Ui& ui, const tandrel::theme::Palette& p, const Texts& texts, const std::string& chat,
                           bool for_everyone, std::span<const std::string> selected,
                           std::vector<app::UiAction>& pending) {
  const std::vector<std::string> ids(selected.begin(), selected.end());
  if (menu_item_clicked(ui, p, theme::Icon::Trash2, texts("Delete for everyone"), for_everyone))
    pending.push_back(app::action::OpenDialog{app::Dialog{app::Dialog::DeleteSelected, chat, ids, true}});
  if (menu_item_clicked(ui, p, theme::Icon::Trash2, texts("Delete for me"), !ids.empty()))
    pending.push_back(app::action::OpenDialog{app::Dialog{app::Dialog::DeleteSelected, chat, ids, false}});
}

bool selection_bar_shown(app::App& app) {
  const auto& open = app.account().open_chat();
  return app.message_selection && open && app.message_selection->first == *open;
}

void selection_bar(app::App& app, gui::Ui& ui, const tandrel::theme::Palette& p, const Texts& texts, std::int64_t now) {
  if (!selection_bar_shown(app)) return;
  const std::string chat = app.message_selection->first;
  const std::vector<std::string> ids = app.message_selection->second;
  std::vector<app::UiAction> pending;
  ui.horizontal([&](gui::Ui& row) {
    const bool cancel = icon_button(row, theme::Icon::X, 18, p.secondary, p.text, texts("Cancel selection")).clicked;
    const bool escape = row.ctx().input_mut([](gui::InputState& in) { return in.key_pressed(gui::Key::Escape); });
    if (cancel || escape) app.actions.push_back(app::action::CancelSelection{});
    const auto count = std::to_string(ids.size());
    const std::pair<std::string_view, std::string_view> pairs[] = {{"count", count}};
    gui::Label(a11y::fill_placeholders(texts.plural(ids.size(), "{count} selected", "{count} selected"), pairs))
        .font({14.5f, gui::FontFamily::named("inter-medium")})
        .color(p.text)
        .selectable(false)
        .show(row);
    row.with_layout(gui::Layout::right_to_left(gui::Align::Center), [&](gui::Ui& right) {
      right.add_enabled_ui(!ids.empty(), [&](gui::Ui& inner) {
        if (primary_button(inner, p, texts("Forward…"), true).clicked)
          app.actions.push_back(app::action::OpenDialog{app::Dialog{app::Dialog::Forward, chat, ids}});
      });
      gui::Response del;
      right.add_enabled_ui(!ids.empty(),
                           [&](gui::Ui& inner) { del = primary_button(inner, p, texts("Delete…"), false); });
      const auto menu = right.make_persistent_id(std::string_view("selection-delete-menu"));
      if (del.clicked) gui::toggle_popup(right.ctx(), menu);
      const auto page = app.account().pages.find(chat);
      const std::span<const archive::StoredMessage> messages =
          page != app.account().pages.end() ? std::span<const archive::StoredMessage>(page->second.messages)
                                            : std::span<const archive::StoredMessage>();
      const bool for_everyone = can_delete_for_everyone(messages, ids, now);
      const std::vector<std::string> labels = {texts("Delete for everyone"), texts("Delete for me")};
      const float width = max_label_width(right, labels, true);
      if (escape) gui::close_popup(right.ctx());
      gui::popup_below_widget(
          right, menu, del,
          [&](gui::Ui& body) { selection_delete_menu(body, p, texts, chat, for_everyone, ids, pending); }, width);
    });
  });
  for (auto& a : pending) app.actions.push_back(std::move(a));
}

}  // namespace velmora::ui::conversation
