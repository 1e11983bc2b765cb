#include <algorithm>
#include <limits>

#include "platform/gui/widgets/widgets.h"
#include "velmora/emoji/emoji_text.h"
#include "velmora/ui/conversation/conversation.h"
#include "velmora/ui/conversation/grouping.h"
#include "velmora/ui/conversation/message_body.h"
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

void meta_row(gui::Ui& ui, const Palette& p, const BubbleRequest& r, const MetaParts& parts, gui::Rect rect) {
  const auto& m = *r.message;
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

bool is_text_kind(const archive::StoredMessage& m) {
  return std::holds_alternative<content::kind::Text>(m.content) ||
         std::holds_alternative<content::kind::Interactive>(m.content);
}

// The text a bubble of this kind fits its width over: the message text or the caption.
std::string fit_text(const archive::StoredMessage& m) {
  if (const auto* t = std::get_if<content::kind::Text>(&m.content)) return t->text;
  if (const auto* t = std::get_if<content::kind::Interactive>(&m.content)) return t->text;
  if (const auto* v = std::get_if<content::kind::Image>(&m.content)) return v->caption.value_or("");
  if (const auto* v = std::get_if<content::kind::Video>(&m.content)) return v->caption.value_or("");
  if (const auto* v = std::get_if<content::kind::Document>(&m.content)) return v->caption.value_or("");
  return {};
}

bool has_caption(const archive::StoredMessage& m) {
  if (const auto* v = std::get_if<content::kind::Image>(&m.content)) return v->caption.has_value();
  if (const auto* v = std::get_if<content::kind::Video>(&m.content)) return v->caption.has_value();
  if (const auto* v = std::get_if<content::kind::Document>(&m.content)) return v->caption.has_value();
  return false;
}

emoji::EmojiText body_galley(gui::Ui& ui, const Palette& p, std::string_view text, float wrap) {
  return emoji::text_galley(ui, text, gui::FontId::proportional(kTextSize), p.text, std::max(1.0f, wrap),
                            std::numeric_limits<std::size_t>::max());
}

// The width of the last laid-out line; 0 without one.
float last_line_width(const emoji::EmojiText& t) {
  if (!t.galley || t.galley->rows.empty()) return 0;
  return t.galley->rows.back().rect().max.x;
}

}  // namespace

float sender_hue(std::string_view address) {
  return address.empty() ? 61.0f : static_cast<float>(fnv1a(address) % 360);
}

float meta_width(gui::Ui& ui, const Palette& palette, const BubbleRequest& r) {
  return meta_parts(ui, palette, r).width;
}

WidthLimits bubble_width_limits(float max_width, float available, bool glass, const archive::StoredMessage& m) {
  const auto* image = std::get_if<content::kind::Image>(&m.content);
  const bool bare_image = image && !image->caption && !m.quoted && !m.forwarded;
  const float inset = glass && !bare_image ? 26.0f : 20.0f;
  const float wide = std::max(0.0f, std::min(max_width - inset, available));
  return {wide, std::max(0.0f, std::min(wide, 320.0f))};
}

float bubble_fit_width(gui::Ui& ui, const Palette& palette, std::string_view text, float meta, WidthLimits l) {
  const auto laid = body_galley(ui, palette, text, l.wide);
  const float widest = laid.size().x;
  const float tail = last_line_width(laid) + 8 + meta;
  const float fit = tail > l.wide ? widest : std::max(widest, tail);
  return std::clamp(fit, l.basic, std::max(l.basic, l.wide));
}

float bubble_content_width(gui::Ui& ui, const Palette& palette, const BubbleRequest& r, WidthLimits l) {
  namespace k = content::kind;
  const auto& m = *r.message;
  const float W = l.wide, B = l.basic;
  auto fit = [&](std::string_view text) { return bubble_fit_width(ui, palette, text, meta_width(ui, palette, r), l); };
  if (std::holds_alternative<k::Location>(m.content) || std::holds_alternative<k::LiveLocation>(m.content))
    return std::min(W, 300.0f);
  if (const auto* i = std::get_if<k::Interactive>(&m.content); i && i->card) {
    const auto n = static_cast<float>(i->card->carousel.size());
    if (n >= 1) return std::min(W, 300 * n + 8 * (n - 1));
    if (i->card->image) return std::min(W, 320.0f);
  }
  if (m.quoted) {
    if (is_text_kind(m) || has_caption(m)) return fit(fit_text(m));
    return B;
  }
  if (const auto* t = std::get_if<k::Text>(&m.content)) return t->preview ? fit(t->text) : W;
  if (const auto* i = std::get_if<k::Interactive>(&m.content)) return i->card ? fit(i->text) : W;
  if (const auto* v = std::get_if<k::Video>(&m.content)) {
    if (v->note || m.thumbnail) return W;
    return v->caption ? fit(*v->caption) : B;
  }
  if (std::holds_alternative<k::Audio>(m.content) || std::holds_alternative<k::Poll>(m.content)) return B;
  if (const auto* d = std::get_if<k::Document>(&m.content)) return d->caption ? fit(*d->caption) : B;
  return W;
}

float bubble_width(gui::Ui& ui, const Palette& palette, const BubbleRequest& r) {
  const WidthLimits l = bubble_width_limits(r.max_width, r.max_width, palette.glass, *r.message);
  const float meta = meta_width(ui, palette, r);
  // A quote fills the width it is given; a plain text bubble hugs its lines.
  float w = r.quote ? bubble_content_width(ui, palette, r, l)
                    : bubble_fit_width(ui, palette, body_text(*r.message), meta, {l.wide, 0});
  if (r.show_sender && r.group_chat)
    w = std::max(w, ui.ctx().layout(gui::LayoutJob::simple_singleline(r.sender_name, sender_font(), palette.text))
                        ->size()
                        .x);
  if (r.message->forwarded)
    w = std::max(w, ui.ctx().layout(gui::LayoutJob::simple_singleline("Forwarded", gui::FontId::proportional(12.5f),
                                                                      palette.dim))
                            ->size()
                            .x +
                        18);
  return std::clamp(std::ceil(w), std::min(40.0f, l.wide), std::max(1.0f, l.wide));
}

void bubble(gui::Ui& ui, const Palette& p, const BubbleRequest& r) {
  const auto& m = *r.message;
  ui.spacing_mut().item_spacing.y = 4;
  if (r.show_sender && r.group_chat) {
    const float hue = sender_hue(m.sender);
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
  if (r.quote) {
    (void)quoted_block(ui, p, r, ui.available_width());
  }
  // English is the key and the text until the localisation's tables arrive.
  const Translate tr = [](std::string_view english) { return std::string(english); };
  if (r.album > 1) album_tiles_slot(ui, p, tr, r.album);
  const auto* audio = std::get_if<content::kind::Audio>(&m.content);
  if (is_row_kind(m.content) || (audio && audio->voice_note)) {
    if (audio) {
      voice_body_slot(ui, p, tr, m);
    } else {
      (void)message_body(ui, p, tr, m, ui.available_width(), meta_parts(ui, p, r).width);
    }
    auto [rect, response] = ui.allocate_exact_size({ui.available_width(), kMetaHeight}, gui::Sense::hover());
    (void)response;
    meta_row(ui, p, r, meta_parts(ui, p, r), rect);
    return;
  }
  // The text with colour emoji, wrapped at the bubble's width.
  const auto text = body_galley(ui, p, body_text(m), ui.available_width());
  auto [text_rect, text_response] = ui.allocate_exact_size(text.size(), gui::Sense::hover());
  (void)text_response;
  if (ui.is_rect_visible(text_rect)) emoji::emoji_text(text, ui, text_rect.min, p.text);
  const MetaParts parts = meta_parts(ui, p, r);
  // The meta row sits beside the last line when it fits there, else on a line of its own.
  const bool beside = text.galley && !text.galley->rows.empty() &&
                      last_line_width(text) + 8 + parts.width <= ui.available_width();
  if (beside) {
    const gui::Rect last = text.galley->rows.back().rect().translate(text_rect.min.to_vec2());
    const gui::Rect band{{ui.min_rect().min.x, last.max.y - kMetaHeight}, {ui.max_rect().max.x, last.max.y}};
    meta_row(ui, p, r, parts, band);
  } else {
    auto [rect, response] = ui.allocate_exact_size({ui.available_width(), kMetaHeight}, gui::Sense::hover());
    (void)response;
    meta_row(ui, p, r, parts, rect);
  }
}

}  // namespace velmora::ui::conversation
