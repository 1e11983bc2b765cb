#include <algorithm>
#include <cmath>

#include "platform/gui/layout/containers.h"
#include "platform/gui/widgets/widgets.h"
#include "velmora/ui/conversation/composer.h"
#include "velmora/ui/conversation/conversation.h"

namespace velmora::ui::conversation {

void conversation(app::App& app, gui::Ui& ui, const Palette& palette) {
  const auto open = app.account().open_chat();
  const archive::ChatRow* chat = open ? app.chat_row(*open) : nullptr;
  if (chat == nullptr) {
    gui::Label(app.tr("Choose a chat to start messaging")).color(palette.secondary).selectable(false).show(ui);
    app.screen.composer = {};
    return;
  }
  const archive::ChatRow row = *chat;  // the actions performed after the frame may change the list
  gui::Context& ctx = ui.ctx();
  // The bar keeps last frame's height; the list takes the rest above it.
  const gui::Id bar_id = gui::Id::make("velmora-composer-bar");
  const float bar_height = ctx.get_temp<float>(bar_id).value_or(48.0f);
  const gui::Rect avail = ui.available_rect_before_wrap();
  const gui::Rect list_rect{avail.min, {avail.max.x, std::max(avail.min.y, avail.max.y - bar_height)}};
  gui::Ui list = ui.child_ui(list_rect, gui::Layout::top_down(gui::Align::Min), bar_id.with("list"));
  list.set_clip_rect(list_rect.intersect(ui.clip_rect()));
  message_list(app, list, palette, row);
  // The bar may outgrow last frame's height; the next frame (asked for below) makes room for it.
  gui::Ui bar = ui.child_ui(gui::Rect{{avail.min.x, list_rect.max.y}, {avail.max.x, list_rect.max.y + 1000}},
                            gui::Layout::top_down(gui::Align::Min), bar_id.with("bar"));
  bar.set_clip_rect(gui::Rect{{avail.min.x, list_rect.max.y}, avail.max}.intersect(ui.clip_rect()));
  const gui::ShapeIdx fill = bar.painter().add_noop();
  gui::Ui field = bar.child_ui(gui::Margin::symmetric(12, 8).shrink_rect(bar.max_rect()),
                               gui::Layout::top_down(gui::Align::Min));
  app.screen.composer = {};
  composer_panel(app, field, row, palette, attachment_preview::attachment_strip_panel(app, field, row, palette));
  const float used = field.min_rect().height() + 16;
  bar.painter().set(fill, gui::Shape::rect_filled(gui::Rect::from_min_size(bar.max_rect().min,
                                                                           {bar.max_rect().width(), used}),
                                                  gui::CornerRadius{}, palette.panel));
  if (std::abs(used - bar_height) > 0.5f) {
    ctx.insert_temp(bar_id, used);
    ctx.request_repaint();
  }
  ui.allocate_space(ui.available_size());
}

}  // namespace velmora::ui::conversation
