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

gui::Response composer(app::App& app, gui::Ui& ui, const Palette& palette, const archive::ChatRow& chat,
                       float text_height) {
  const float row = composer_row_height(ui);
  const gui::Margin margin{};
  const std::string hint = app.tr(app.staged.empty() ? "Type a message" : "Add a caption");
  const auto newline = app.settings.enter_sends ? gui::KeyboardShortcut{gui::Modifiers::shift_only(), gui::Key::Enter}
                                                : gui::KeyboardShortcut{gui::Modifiers::none(), gui::Key::Enter};
  gui::Response field;
  // Beyond six rows the field scrolls instead of growing.
  const auto area = gui::ScrollArea::vertical()
                        .id_salt("composer-scroll")
                        .max_height(std::clamp(text_height, row, row * static_cast<float>(kMaxRows)))
                        .min_scrolled_height(std::clamp(text_height, row, row * static_cast<float>(kMaxRows)))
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
  // The text's own height, for the next frame's row height.
  ui.ctx().insert_temp(app::App::composer_id().with("text-height"), field.rect.height());
  // What shows of the field: beyond six rows the rest scrolls.
  field.rect = field.rect.intersect(area.inner_rect);
  field.widget_info([&] { return gui::a11y::WidgetInfo::text_edit(field.enabled, "Message", app.composer.text); });
  if (field.changed) app.actions.push_back(app::action::ComposerTyping{chat.id, !app.composer.text.empty()});
  if (app.focus_composer) {
    ui.ctx().request_focus(app::App::composer_id());
    app.focus_composer = false;
  }
  return field;
}

}  // namespace velmora::ui::conversation
