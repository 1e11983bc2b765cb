#include <algorithm>
#include <limits>

#include "platform/gui/widgets/widgets.h"
#include "velmora/emoji/emoji_text.h"
#include "velmora/ui/conversation/conversation.h"
#include "velmora/ui/conversation/grouping.h"
#include "velmora/ui/derived_colors.h"
#include "velmora/ui/icons.h"

namespace velmora::ui::conversation {
namespace {

constexpr float kTextSize = 14.5f;
constexpr float kMetaHeight = 15;
const gui::Color32 kStarColour = gui::Color32::from_rgb(0xEA, 0xB3, 0x08);

// The text of a bubble's body: the message text, a media caption, else the kind's short preview.
std::string body_text(const archive::StoredMessage& m) {
  if (const auto* t = std::get_if<content::kind::Text>(&m.content)) return t->text;
  if (const auto* t = std::get_if<content::kind::Interactive>(&m.content)) return t->text;
  const std::string with_caption = archive::content_preview_with_caption(m.content);
  return with_caption.empty() ? archive::content_preview(m.content) : with_caption;
}

gui::FontId sender_font() { return {13, gui::FontFamily::named("inter-semibold")}; }

std::uint32_t fnv1a(std::string_view text) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

archive::MessageStatus shown_status(const BubbleRequest& r) {
  if (r.message->status == archive::MessageStatus::Read && !r.group_chat && r.hide_read_receipts)
    return archive::MessageStatus::Delivered;
  return r.message->status;
}

struct MetaParts {
  std::shared_ptr<const gui::Galley> time, edited, not_sent;
  float width = 0;
};

MetaParts meta_parts(gui::Ui& ui, const Palette& p, const BubbleRequest& r) {
  const auto& m = *r.message;
  MetaParts parts;
  parts.time = ui.ctx().layout(gui::LayoutJob::simple_singleline(time_of_day(m.timestamp),
                                                                 gui::FontId::proportional(11), p.secondary));
  parts.width = parts.time->size().x + (m.from_me ? 19.0f : 0.0f);
  if (m.edited) {
    parts.edited = ui.ctx().layout(gui::LayoutJob::simple_singleline("edited", gui::FontId::proportional(11), p.dim));
    parts.width += parts.edited->size().x + 4;
  }
  if (m.from_me && m.status == archive::MessageStatus::Failed) {
    parts.not_sent = ui.ctx().layout(gui::LayoutJob::simple_singleline(
        "Not sent", gui::FontId{11, gui::FontFamily::named("inter-medium")}, p.text));
    parts.width += parts.not_sent->size().x + 6;
  }
  if (r.pinned) parts.width += 21;
  if (r.starred) parts.width += 21;
  return parts;
}

std::optional<theme::Icon> status_icon(archive::MessageStatus s) {
  switch (s) {
    case archive::MessageStatus::Pending:
      return theme::Icon::Clock;
    case archive::MessageStatus::Sent:
      return theme::Icon::DeliveryTick;
    case archive::MessageStatus::Delivered:
    case archive::MessageStatus::Read:
    case archive::MessageStatus::Played:
      return theme::Icon::DeliveryTicks;
    case archive::MessageStatus::Failed:
      return theme::Icon::CircleAlert;
    case archive::MessageStatus::None:
      break;
  }
  return std::nullopt;
}

void meta_row(gui::Ui& ui, const Palette& p, const BubbleRequest& r, const MetaParts& parts) {
  const auto& m = *r.message;
  auto [rect, response] = ui.allocate_exact_size({ui.available_width(), kMetaHeight}, gui::Sense::hover());
  (void)response;
  if (!ui.is_rect_visible(rect)) return;
  const float cy = rect.center().y;
  float x = rect.max.x;
  if (m.from_me) {
    const auto status = shown_status(r);
    if (const auto icon = status_icon(status)) {
      const gui::Color32 tint = status == archive::MessageStatus::Failed ? p.danger
                                : (status == archive::MessageStatus::Read || status == archive::MessageStatus::Played)
                                    ? p.read
                                    : p.secondary;
      paint_icon(ui, *icon, gui::Rect::from_center_size({x - 7.5f, cy}, {15, 15}), 15, tint);
    }
    x -= 19;
  }
  x -= parts.time->size().x;
  ui.painter().galley({x, cy - parts.time->size().y / 2}, parts.time, p.secondary);
  if (r.pinned) {
    x -= 21;
    paint_icon(ui, theme::Icon::Pin, gui::Rect::from_center_size({x + 6.5f, cy}, {13, 13}), 13, p.secondary);
  }
  if (parts.edited) {
    x -= parts.edited->size().x + 4;
    ui.painter().galley({x, cy - parts.edited->size().y / 2}, parts.edited, p.dim);
  }
  if (parts.not_sent) {
    x -= parts.not_sent->size().x + 6;
    ui.painter().galley({x, cy - parts.not_sent->size().y / 2}, parts.not_sent, p.text);
  }
  if (r.starred) {
    x -= 21;
    paint_icon(ui, theme::Icon::StarFill, gui::Rect::from_center_size({x + 6.5f, cy}, {13, 13}), 13, kStarColour);
  }
}

}  // namespace

float bubble_width(gui::Ui& ui, const Palette& palette, const BubbleRequest& r) {
  const float wrap = std::max(0.0f, r.max_width - 20);
  const auto text = emoji::text_galley(ui, body_text(*r.message), gui::FontId::proportional(kTextSize), palette.text,
                                       std::max(1.0f, wrap), std::numeric_limits<std::size_t>::max());
  float w = std::max(text.size().x, meta_parts(ui, palette, r).width);
  if (r.show_sender && r.group_chat)
    w = std::max(w, ui.ctx().layout(gui::LayoutJob::simple_singleline(r.sender_name, sender_font(), palette.text))
                        ->size()
                        .x);
  if (r.message->forwarded) w = std::max(w, 90.0f);
  return std::clamp(std::ceil(w), 40.0f, std::max(40.0f, wrap));
}

void bubble(gui::Ui& ui, const Palette& p, const BubbleRequest& r) {
  const auto& m = *r.message;
  ui.spacing_mut().item_spacing.y = 4;
  if (r.show_sender && r.group_chat) {
    const float hue = m.sender.empty() ? 61.0f : static_cast<float>(fnv1a(m.sender) % 360);
    auto sender = gui::Label(r.sender_name)
                      .font(sender_font())
                      .color(sender_hue_colour(p, hue))
                      .truncate()
                      .selectable(false)
                      .sense(gui::Sense::click_only())
                      .show(ui);
    sender.on_hover_cursor(gui::CursorIcon::PointingHand);
  }
  if (m.forwarded) {
    ui.horizontal([&](gui::Ui& row) {
      paint_icon(row, theme::Icon::Forward, row.allocate_exact_size({14, 15}, gui::Sense::hover()).first, 14, p.dim);
      gui::Label("Forwarded").font(gui::FontId::proportional(12.5f)).color(p.dim).selectable(false).show(row);
    });
  }
  // The text with colour emoji, wrapped at the bubble's width.
  const auto text = emoji::text_galley(ui, body_text(m), gui::FontId::proportional(kTextSize), p.text,
                                       std::max(1.0f, ui.available_width()), std::numeric_limits<std::size_t>::max());
  auto [text_rect, text_response] = ui.allocate_exact_size(text.size(), gui::Sense::hover());
  (void)text_response;
  if (ui.is_rect_visible(text_rect)) emoji::emoji_text(text, ui, text_rect.min, p.text);
  meta_row(ui, p, r, meta_parts(ui, p, r));
}

}  // namespace velmora::ui::conversation
