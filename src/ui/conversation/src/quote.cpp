#include <algorithm>

#include "platform/gui/widgets/widgets.h"
#include "velmora/emoji/emoji_text.h"
#include "velmora/ui/colors.h"
#include "velmora/ui/conversation/conversation.h"
#include "velmora/ui/derived_colors.h"

namespace velmora::ui::conversation {
namespace {

gui::Color32 scaled(gui::Color32 c, float f) {
  auto ch = [f](std::uint8_t v) { return static_cast<std::uint8_t>(std::clamp(std::round(float(v) * f), 0.0f, 255.0f)); };
  return {ch(c.r), ch(c.g), ch(c.b), ch(c.a)};
}

}  // namespace

gui::Color32 quote_name_colour(const Palette& p, bool outgoing_bubble, bool quoted_own, std::string_view sender) {
  const gui::Color32 bubble = outgoing_bubble ? p.bubble_out : p.bubble_in;
  const gui::Color32 base =
      quoted_own ? p.accent : sender_hue_colour(p, sender_hue(sender));
  gui::Color32 name = base;
  // Steps of 0.05 counted in twentieths, so that the last step lands on the text colour exactly.
  for (int step = 0; contrast_ratio(name, bubble) < 3.0f && step < 20;) {
    ++step;
    name = step == 20 ? p.text : lerp_color(base, p.text, static_cast<float>(step) * 0.05f);
  }
  return name;
}

gui::Response quoted_block(gui::Ui& ui, const Palette& p, const BubbleRequest& r, float width) {
  const QuoteView& q = *r.quote;
  const auto& m = *r.message;
  const bool glass_own = m.from_me && p.glass;
  const gui::Color32 name_colour = glass_own ? gui::Color32::white() : quote_name_colour(p, m.from_me, q.own, m.quoted ? m.quoted->sender : "");
  const gui::Color32 text_colour = glass_own ? gui::Color32{153, 153, 153, 153} : p.secondary;
  const gui::Color32 bar_colour = glass_own ? text_colour : name_colour;
  const gui::Color32 fill = glass_own ? gui::Color32{38, 38, 38, 38} : scaled(p.window, 0.35f);
  const float inner = std::max(width - 21, 0.0f);
  const gui::Pos2 at = ui.cursor().min;
  const gui::ShapeIdx background = ui.painter().add_noop();
  gui::Ui content = ui.child_ui(gui::Rect::from_min_size({at.x + 11, at.y + 5}, {inner, 1000}),
                                gui::Layout::top_down(gui::Align::Min));
  content.spacing_mut().item_spacing.y = 1;
  (void)emoji::label(content, q.name, {13, gui::FontFamily::named("inter-semibold")}, name_colour);
  (void)emoji::label(content, q.text, gui::FontId::proportional(13), text_colour);
  const gui::Rect frame = gui::Rect::from_min_size(at, {width, content.min_rect().height() + 11});
  ui.painter().set(background, gui::Shape::rect_filled(frame, gui::CornerRadius::same(6), fill));
  ui.painter().rect_filled(gui::Rect::from_min_size(frame.min, {4, frame.height()}), gui::CornerRadius{6, 0, 6, 0},
                           bar_colour);
  auto response = ui.interact(frame, ui.make_persistent_id(gui::Id::make("quote").with(m.id).with(q.message_id)),
                              gui::Sense::click_only());
  ui.allocate_space({width, frame.height()});
  response.on_hover_cursor(gui::CursorIcon::PointingHand);
  response.widget_info([&] {
    return gui::a11y::WidgetInfo::labeled(gui::a11y::Role::Button, true, "replying to " + q.name + ": " + q.text);
  });
  if (response.clicked && r.actions) r.actions->push_back(app::action::JumpToMessage{q.chat, q.message_id});
  return response;
}

}  // namespace velmora::ui::conversation
