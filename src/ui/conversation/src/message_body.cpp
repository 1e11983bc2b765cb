#include "velmora/ui/conversation/message_body.h"

#include <algorithm>

#include <fmt/format.h>

namespace velmora::ui::conversation {
namespace {

namespace gui = platform::gui;
namespace kind = content::kind;
using settings::CallStatus;

bool has_caption(const std::optional<std::string>& c) { return c.has_value(); }

gui::Color32 scaled(gui::Color32 c, float f) {
  auto ch = [f](std::uint8_t v) { return static_cast<std::uint8_t>(std::clamp(v * f + 0.5f, 0.0f, 255.0f)); };
  return gui::Color32::from_rgba_premultiplied(ch(c.r), ch(c.g), ch(c.b), ch(c.a));
}

// An icon and a text side by side, the icon after the text for the user's own messages.
void icon_row(gui::Ui& ui, const tandrel::theme::Palette& p, theme::Icon icon, const std::string& text, bool from_me) {
  auto galley = ui.ctx().layout(gui::LayoutJob::simple(text, gui::FontId::proportional(13.5f), p.secondary,
                                                       std::max(ui.available_width() - 24, 40.0f)));
  const float h = std::max(galley->size().y, ui.spacing().interact_size.y);
  auto [rect, response] = ui.allocate_exact_size({ui.available_width(), h}, gui::Sense::hover());
  if (ui.is_rect_visible(rect)) {
    const float icon_x = from_me ? rect.min.x + galley->size().x + 6 : rect.min.x;
    const float text_x = from_me ? rect.min.x : rect.min.x + 22;
    paint_icon(ui, icon, gui::Rect::from_min_size({icon_x, rect.center().y - 8}, {16, 16}), 16, p.secondary);
    ui.painter().galley(gui::Pos2{text_x, rect.center().y - galley->size().y / 2}, galley, p.secondary);
  }
  response.widget_info([text] { return gui::a11y::WidgetInfo::labeled(gui::a11y::Role::Label, true, text); });
}

std::string call_title(const kind::Call& c, const Translate& tr) {
  if (c.group) return tr(c.video ? "Group video call" : "Group voice call");
  return tr(c.video ? "Video call" : "Voice call");
}

std::optional<std::string> call_outcome(const kind::Call& c, const Translate& tr) {
  switch (c.status) {
    case CallStatus::Answered:
    case CallStatus::AnsweredElsewhere:
      if (c.duration == 0) return std::nullopt;
      return c.duration >= 3600 ? fmt::format("{}:{:02}:{:02}", c.duration / 3600, c.duration / 60 % 60, c.duration % 60)
                                : fmt::format("{}:{:02}", c.duration / 60, c.duration % 60);
    case CallStatus::Missed:
      return tr("Missed");
    case CallStatus::NoAnswer:
      return tr("No answer");
    case CallStatus::Declined:
    case CallStatus::DeclinedElsewhere:
      return tr("Declined");
    case CallStatus::Busy:
      return tr("Busy");
    case CallStatus::Failed:
      return tr("Failed");
    case CallStatus::ConnectionLost:
      return tr("Connection lost");
  }
  return std::nullopt;
}

FooterRoom call_row(gui::Ui& ui, const tandrel::theme::Palette& p, const Translate& tr, const kind::Call& c,
                    bool from_me, float max_width, float footer_width) {
  const std::string title = call_title(c, tr);
  const auto outcome = call_outcome(c, tr);
  auto title_g = ui.ctx().layout(
      gui::LayoutJob::simple_singleline(title, gui::FontId{14, gui::FontFamily::named("inter-medium")}, p.text));
  std::shared_ptr<const gui::Galley> outcome_g;
  if (outcome) outcome_g = ui.ctx().layout(gui::LayoutJob::simple_singleline(*outcome, gui::FontId::proportional(12.5f), p.secondary));
  const auto l = call_row_layout(title_g->size(), outcome_g ? std::optional(outcome_g->size()) : std::nullopt, max_width,
                                 footer_width, ui.min_rect().width());
  auto [rect, response] = ui.allocate_exact_size({l.width, l.height}, gui::Sense::hover());
  const float block = title_g->size().y + (l.second_row_height > 0 ? l.second_row_height + 2 : 0.0f);
  const float title_top = rect.center().y - block / 2;
  const float second_centre = title_top + title_g->size().y + 2 + l.second_row_height / 2;
  if (ui.is_rect_visible(rect)) {
    const CallLook look = call_look(c, from_me);
    const gui::Color32 colour = look.accent ? p.accent : p.danger;
    const gui::Pos2 disc{rect.min.x + 18, rect.center().y};
    ui.painter().circle_filled(disc, 18, scaled(colour, 0.16f));
    paint_icon(ui, look.icon, gui::Rect::from_center_size(disc, {18, 18}), 18, colour);
    ui.painter().galley(gui::Pos2{rect.min.x + 46, title_top}, title_g, p.text);
    if (outcome_g)
      ui.painter().galley(gui::Pos2{rect.min.x + 46, second_centre - outcome_g->size().y / 2}, outcome_g, p.secondary);
  }
  const std::string label = outcome ? fmt::format("{}, {}", title, *outcome) : title;
  response.widget_info([label] { return gui::a11y::WidgetInfo::labeled(gui::a11y::Role::Label, true, label); });
  if (!l.fits) return std::nullopt;
  return gui::Rect{{rect.max.x - footer_width, second_centre - 7.5f}, {rect.max.x, second_centre + 7.5f}};
}

}  // namespace

bool body_records_plain_text(const content::Content& c) {
  return std::visit(
      [](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, kind::Text>) {
          return false;
        } else if constexpr (std::is_same_v<T, kind::Image> || std::is_same_v<T, kind::Video> ||
                             std::is_same_v<T, kind::Document>) {
          return !has_caption(k.caption);
        } else if constexpr (std::is_same_v<T, kind::Interactive>) {
          return k.card && k.card->body.empty() && (k.card->image || !k.card->carousel.empty());
        } else {
          return true;
        }
      },
      c);
}

std::string link_preview_host(std::string_view url) {
  if (const auto at = url.find("://"); at != std::string_view::npos) url.remove_prefix(at + 3);
  return std::string(url.substr(0, url.find('/')));
}

float carousel_card_width(float max_width, std::size_t entries) {
  return std::clamp(max_width - (entries == 1 ? 20.0f : 36.0f), 140.0f, 280.0f);
}

std::string_view phone_only_text(const kind::PhoneOnly& p) {
  if (p.once) {
    switch (*p.once) {
      case settings::MediaKind::Photo:
        return "View once photo. For your privacy, it opens only on your phone.";
      case settings::MediaKind::Video:
        return "View once video. For your privacy, it opens only on your phone.";
      case settings::MediaKind::Voice:
        return "View once voice message. For your privacy, it opens only on your phone.";
      case settings::MediaKind::Audio:
        return "View once audio. For your privacy, it opens only on your phone.";
    }
  }
  return p.view_once ? "View once message. For your privacy, it opens only on your phone."
                     : "This message can only be seen on your phone.";
}

CallLook call_look(const kind::Call& c, bool from_me) {
  switch (c.status) {
    case CallStatus::Answered:
    case CallStatus::AnsweredElsewhere:
      return {c.video ? theme::Icon::Video : (from_me ? theme::Icon::PhoneOutgoing : theme::Icon::PhoneIncoming), true};
    case CallStatus::Missed:
    case CallStatus::NoAnswer:
      return {theme::Icon::PhoneMissed, false};
    default:
      return {theme::Icon::PhoneOff, false};
  }
}

CallRowLayout call_row_layout(gui::Vec2 title, std::optional<gui::Vec2> outcome, float max_width, float footer_width,
                              float taken_above) {
  CallRowLayout l;
  const float ow = outcome ? outcome->x : 0.0f;
  l.fits = max_width >= 46 + ow + (outcome ? 8.0f : 0.0f) + footer_width;
  const float second_w = l.fits ? ow + 8 + footer_width : ow;
  if (outcome) {
    l.second_row_height = l.fits && outcome->y <= 15 ? 15.0f : outcome->y;
  } else {
    l.second_row_height = l.fits ? 15.0f : 0.0f;
  }
  const float content = 46 + std::max(title.x, second_w);
  l.width = std::min(std::max(content, taken_above), std::max(max_width, content));
  l.height = std::max(36.0f, title.y + (l.second_row_height > 0 ? l.second_row_height + 2 : 0.0f));
  return l;
}

bool is_row_kind(const content::Content& c) {
  return std::holds_alternative<kind::Revoked>(c) || std::holds_alternative<kind::Unsupported>(c) ||
         std::holds_alternative<kind::PhoneOnly>(c) || std::holds_alternative<kind::Call>(c) ||
         std::holds_alternative<kind::DisappearingTimer>(c);
}

FooterRoom message_body(gui::Ui& ui, const tandrel::theme::Palette& p, const Translate& tr,
                        const archive::StoredMessage& m, float max_width, float footer_width) {
  if (std::holds_alternative<kind::Revoked>(m.content)) {
    icon_row(ui, p, theme::Icon::Ban, tr("This message was deleted"), m.from_me);
  } else if (const auto* u = std::get_if<kind::Unsupported>(&m.content)) {
    icon_row(ui, p, theme::Icon::CircleAlert, tr("Unsupported: ") + u->what, m.from_me);
  } else if (const auto* po = std::get_if<kind::PhoneOnly>(&m.content)) {
    if (po->live_location) {
      icon_row(ui, p, theme::Icon::MapPin,
               tr("Live location") + "\n" + tr("Open WhatsApp on your phone to follow it."), m.from_me);
    } else {
      icon_row(ui, p, theme::Icon::Smartphone, tr(phone_only_text(*po)), m.from_me);
    }
  } else if (const auto* c = std::get_if<kind::Call>(&m.content)) {
    return call_row(ui, p, tr, *c, m.from_me, max_width, footer_width);
  }
  return std::nullopt;
}

void voice_body_slot(gui::Ui& ui, const tandrel::theme::Palette& p, const Translate& tr, const archive::StoredMessage& m) {
  icon_row(ui, p, theme::Icon::Mic, tr("Voice message"), m.from_me);
}

void album_tiles_slot(gui::Ui& ui, const tandrel::theme::Palette& p, const Translate& tr, std::size_t count) {
  icon_row(ui, p, theme::Icon::Image, fmt::format("{} ({})", tr("Album"), count), false);
}

}  // namespace velmora::ui::conversation
