#include <algorithm>
#include <cmath>
#include <ctime>

#include "platform/gui/layout/containers.h"
#include "platform/gui/widgets/widgets.h"
#include "velmora/ui/conversation/composer.h"
#include "velmora/ui/conversation/conversation.h"
#include "velmora/ui/conversation/conversation_root.h"
#include "velmora/ui/conversation/selection_leash.h"

namespace velmora::ui::conversation {

void conversation(app::App& app, gui::Ui& ui, const Palette& palette) {
  install_selection_leash(ui.ctx(), app.leash_viewport);
  const auto open = app.account().open_chat();
  const archive::ChatRow* chat = open ? app.chat_row(*open) : nullptr;
  if (chat == nullptr) {
    empty_conversation(app, ui, palette);
    app.screen.composer = {};
    return;
  }
  const archive::ChatRow row = *chat;  // the actions performed after the frame may change the list
  gui::Context& ctx = ui.ctx();
  // The bar keeps last frame's height; the list takes the rest above it.
  const gui::Id bar_id = gui::Id::make("velmora-composer-bar");
  const auto stored_height = ctx.get_temp<float>(bar_id);
  const float bar_height = stored_height.value_or(48.0f);
  gui::Rect avail = ui.available_rect_before_wrap();
  // The pinned bar stands over the list.
  {
    gui::Ui top = ui.child_ui(avail, gui::Layout::top_down(gui::Align::Min), bar_id.with("pins"));
    if (pinned_bar(app, top, palette, row, static_cast<std::int64_t>(std::time(nullptr))))
      avail.min.y = top.min_rect().max.y;
  }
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
  ctx.insert_temp(bar_id, used);
  // The list was laid out for last frame's bar: lay the frame out again for the new one.
  if (std::abs(used - bar_height) > 0.5f) {
    if (stored_height) ctx.request_discard("composer height changed");
    ctx.request_repaint();
  }
  ui.allocate_space(ui.available_size());
}

}  // namespace velmora::ui::conversation
