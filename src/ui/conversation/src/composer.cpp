#include <algorithm>

#include "platform/gui/layout/containers.h"
#include "platform/gui/layout/scroll_area.h"
#include "platform/gui/widgets/text_edit.h"
#include "platform/gui/widgets/widgets.h"
#include "velmora/ui/conversation/conversation.h"

namespace velmora::ui::conversation {
namespace {

constexpr float kComposerText = 14.5f;
constexpr std::size_t kMaxRows = 6;

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

float composer_row_height(gui::Ui& ui) {
  return ui.ctx()
      .layout(gui::LayoutJob::simple_singleline("x", gui::FontId::proportional(kComposerText), gui::Color32{}))
      ->size()
      .y;
}

bool take_send_key(gui::Context& ctx, bool enter_sends) {
  return ctx.input_mut([&](auto& input) {
    auto& events = input.events();
    const auto before = events.size();
    std::erase_if(events, [&](const gui::Event& e) {
      const auto* k = std::get_if<gui::KeyEvent>(&e);
      if (k == nullptr || k->key != gui::Key::Enter || !k->pressed) return false;
      const gui::Modifiers& m = k->modifiers;
      if (enter_sends) return !m.shift && !m.alt && !m.command_like();
      return m.command_like() && !m.shift && !m.alt;
    });
    return events.size() != before;
  });
}

void send_composer(app::App& app, const std::string& chat) {
  if (!app.staged.empty()) {
    std::vector<std::pair<std::string, std::string>> mentions;
    for (const auto& m : app.composer.mentions) mentions.emplace_back(m.address, m.name);
    app.actions.push_back(
        app::action::SendStagedAttachments{app.account().id(), chat, app.composer.text, std::move(mentions)});
    app.composer = {};
  } else if (!blank(app.composer.text)) {
    app.actions.push_back(app::action::SendText{chat, app.composer.text, app.reply_to});
  }
  app.focus_composer = true;
}

gui::Response composer(app::App& app, gui::Ui& ui, const Palette& palette, const archive::ChatRow& chat) {
  const float row = composer_row_height(ui);
  const gui::Margin margin = gui::Margin::symmetric(8, 6);
  const std::string hint = app.tr(app.staged.empty() ? "Type a message" : "Add a caption");
  const auto newline = app.settings.enter_sends
                           ? gui::KeyboardShortcut{gui::Modifiers::shift_only(), gui::Key::Enter}
                           : gui::KeyboardShortcut{gui::Modifiers::none(), gui::Key::Enter};
  gui::Response field;
  // Beyond six rows the field scrolls instead of growing.
  const auto area = gui::ScrollArea::vertical()
      .id_salt("composer-scroll")
      .max_height(row * static_cast<float>(kMaxRows) + margin.sum().y)
      .min_scrolled_height(row + margin.sum().y)
      .stick_to_end(true)
      .show(ui, [&](gui::Ui& inner) {
        auto out = gui::TextEdit::multiline(app.composer.text)
                       .id(app::App::composer_id())
                       .hint_text(hint)
                       .font(gui::FontId::proportional(kComposerText))
                       .text_color(palette.text)
                       .desired_rows(1)
                       .desired_width_full()
                       .margin(margin)
                       .return_key(newline)
                       .show(inner);
        field = out.response;
      });
  // What shows of the field: beyond six rows the rest scrolls.
  field.rect = field.rect.intersect(area.inner_rect);
  field.widget_info(
      [&] { return gui::a11y::WidgetInfo::text_edit(field.enabled, "Message", app.composer.text); });
  if (field.changed) app.actions.push_back(app::action::ComposerTyping{chat.id, !app.composer.text.empty()});
  if (app.focus_composer) {
    ui.ctx().request_focus(app::App::composer_id());
    app.focus_composer = false;
  }
  return field;
}

}  // namespace velmora::ui::conversation
