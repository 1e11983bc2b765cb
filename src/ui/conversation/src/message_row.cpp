#include "velmora/ui/conversation/message_row.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

namespace velmora::ui::conversation {
namespace {

namespace gui = platform::gui;

std::string fill(std::string text, std::string_view key, std::string_view value) {
  if (const auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
  return text;
}

}  // namespace

std::string disappearing_timer_label(const std::function<std::string(std::string_view)>& tr, std::uint32_t s) {
  switch (s) {
    case 0:
      return tr("Off");
    case 86400:
      return tr("24 hours");
    case 604800:
      return tr("7 days");
    case 7776000:
      return tr("90 days");
    default:
      return fmt::format("{}s", s);
  }
}

std::string timer_notice_text(const std::function<std::string(std::string_view)>& tr, std::string_view name,
                              std::uint32_t seconds) {
  if (seconds == 0) return fill(tr("{name} turned off disappearing messages"), "{name}", name);
  return fill(fill(tr("{name} changed the disappearing messages setting to {duration}"), "{name}", name),
              "{duration}", disappearing_timer_label(tr, seconds));
}

float row_max_bubble_width(float available, const archive::StoredMessage& m, bool glass_bubble, bool avatar) {
  const auto* interactive = std::get_if<content::kind::Interactive>(&m.content);
  const bool card_items = interactive && interactive->card &&
                          (!interactive->card->buttons.empty() || !interactive->card->carousel.empty());
  const float w = card_items ? std::min(available * 0.95f, 920.0f)
                             : std::min(available * (glass_bubble ? 0.65f : 0.72f), 560.0f);
  return std::max(0.0f, w - (avatar ? kAvatarColumn : 0.0f));
}

bool has_avatar_column(const archive::ChatRow& chat, const archive::StoredMessage& m) {
  return chat.kind.value == archive::ChatKind::Group && !m.from_me;
}

void reactions_row_slot(gui::Ui& ui, const tandrel::theme::Palette& p, const archive::StoredMessage& m,
                        bool outgoing) {
  if (m.reactions.empty()) return;
  std::map<std::string, std::uint32_t> counts;
  for (const auto& r : m.reactions) ++counts[r.emoji];
  std::string text;
  for (const auto& [emoji, n] : counts) {
    if (!text.empty()) text += "  ";
    text += n > 1 ? fmt::format("{} {}", emoji, n) : emoji;
  }
  ui.add_space(-7);
  auto galley = ui.ctx().layout(gui::LayoutJob::simple_singleline(text, gui::FontId::proportional(12.5f), p.text));
  const gui::Vec2 size{galley->size().x + 14, galley->size().y + 6};
  auto [band, response] = ui.allocate_exact_size({ui.available_width(), size.y}, gui::Sense::hover());
  const float x = outgoing ? band.max.x - size.x - 8 : band.min.x + 8;
  const gui::Rect chip = gui::Rect::from_min_size({x, band.min.y}, size);
  if (ui.is_rect_visible(chip)) {
    ui.painter().rect_filled(chip, gui::CornerRadius::same(static_cast<std::uint8_t>(size.y / 2)), p.surface);
    ui.painter().rect_stroke(chip, gui::CornerRadius::same(static_cast<std::uint8_t>(size.y / 2)), gui::Stroke{1, p.panel},
                             gui::StrokeKind::Inside);
    ui.painter().galley(chip.min + gui::Vec2{7, 3}, galley, p.text);
  }
  (void)response;
  ui.add_space(2);
}

}  // namespace velmora::ui::conversation
