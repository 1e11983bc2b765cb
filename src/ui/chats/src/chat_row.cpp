#include <algorithm>
#include <cmath>

#include "platform/gui/widgets/widgets.h"
#include "velmora/emoji/emoji_text.h"
#include "velmora/ui/chats/chat_list.h"
#include "velmora/ui/colors.h"
#include "velmora/ui/conversation/conversation.h"
#include "velmora/ui/conversation/grouping.h"
#include "velmora/ui/derived_colors.h"

namespace velmora::ui::chats {
namespace {

using archive::MessageStatus;

gui::FontId named(const char* family, float size) { return {size, gui::FontFamily::named(family)}; }

// One line with colour emoji, cut with an ellipsis at `width`.
emoji::EmojiText line(gui::Ui& ui, const std::string& text, const gui::FontId& font, gui::Color32 colour,
                      float width) {
  return emoji::text_galley(ui, text, font, colour, std::max(width, 1.0f), 1);
}

std::string without_tilde(std::string name) {
  const auto first = name.find_first_not_of('~');
  return first == std::string::npos ? std::string() : name.substr(first);
}

std::string with_name(std::string text, const std::string& name) {
  if (const auto at = text.find("{name}"); at != std::string::npos) text.replace(at, 6, name);
  return text;
}

std::uint32_t avatar_hue(std::string_view id) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : id) h = (h ^ c) * 16777619u;
  return h % 360;
}

std::string initial_of(const std::string& title) {
  if (title.empty()) return "?";
  std::size_t n = 1;
  while (n < title.size() && (static_cast<unsigned char>(title[n]) & 0xC0) == 0x80) ++n;
  return title.substr(0, n);
}

// The picture: the title's first letter on a colour of its own until pictures come.
void paint_avatar(gui::Ui& ui, const Palette& p, gui::Pos2 centre, const std::string& id, const std::string& title) {
  ui.painter().circle_filled(centre, 24, avatar_hue_colour(p, static_cast<float>(avatar_hue(id))));
  auto initial =
      ui.ctx().layout(gui::LayoutJob::simple_singleline(initial_of(title), named("inter-semibold", 18), p.on_accent));
  ui.painter().galley(centre - initial->size() / 2, initial, p.on_accent);
}

}  // namespace

std::optional<gui::Response> own_chat_row(app::App& app, gui::Ui& ui, const Palette& p) {
  const auto& own = app.account().me_pn;
  if (!own) return std::nullopt;
  const std::string title = app.own_chat_title();
  const std::string second = app.tr("Message yourself");
  auto [rect, response] = ui.allocate_exact_size({ui.available_width(), kRowHeight}, gui::Sense::click_only());
  response.widget_info([&] {
    return gui::a11y::WidgetInfo::labeled(gui::a11y::Role::Button, response.enabled, title + ", " + second);
  });
  if (ui.is_rect_visible(rect)) {
    const float x0 = rect.min.x, y0 = rect.min.y;
    paint_avatar(ui, p, {x0 + 38, rect.center().y}, *own, title);
    const float width = rect.max.x - 14 - (x0 + 76);
    emoji::emoji_text(line(ui, title, named("inter-medium", 14.5f), p.text, width), ui, {x0 + 76, y0 + 14}, p.text);
    emoji::emoji_text(line(ui, second, gui::FontId::proportional(13), p.dim, width), ui, {x0 + 76, y0 + 38}, p.dim);
  }
  response.on_hover_cursor(gui::CursorIcon::PointingHand);
  if (response.clicked) app.actions.push_back(app::action::MessageYourself{});
  return response;
}

std::string sender_short_name(const app::App& app, std::string_view address, const std::string& label) {
  const auto& acc = app.account();
  if ((acc.me_pn && address == *acc.me_pn) || label.starts_with("+")) return label;
  if (const auto it = acc.contacts.find(address); it != acc.contacts.end() && it->second.first_name) {
    const std::string& first = *it->second.first_name;
    if (first.find_first_not_of(" \t\n") != std::string::npos) return first;
  }
  return label.substr(0, label.find_first_of(" \t\n"));
}

ChatRowView chat_row_view(const app::App& app, const archive::ChatRow& chat, std::int64_t now) {
  const auto& acc = app.account();
  ChatRowView v;
  v.title = app.chat_title(chat);
  v.muted = chat.muted_until && (*chat.muted_until == 0 || *chat.muted_until > now);
  v.has_unread = chat.unread > 0 || chat.marked_unread;
  v.badge = chat.unread;
  v.mention = chat.unread > 0 && chat.unread_mention.has_value();
  v.dot = chat.unread == 0 && chat.marked_unread;
  v.pinned = chat.pinned;
  v.selected = acc.open_chat() == chat.id;
  if (chat.last_activity > 0) v.time = conversation::chat_list_time_label(chat.last_activity, now);
  const bool group = chat.kind.value == archive::ChatKind::Group;
  const auto typing = acc.typing.find(chat.id);
  const auto stash = acc.stash.find(chat.id);
  if (typing != acc.typing.end() && !typing->second.empty()) {
    const auto& who = typing->second.front();
    const bool recording = who.activity == 1;
    const std::string name = without_tilde(app.sender_label(who.member, std::nullopt));
    v.line = ChatRowView::Line::Typing;
    if (group) {
      v.text = recording ? with_name(app.tr("{name} is recording audio…"), name) : name + " is typing…";
    } else {
      v.text = recording ? app.tr("recording audio…") : "typing…";
    }
  } else if (acc.open_chat() != chat.id && stash != acc.stash.end() && stash->second.draft &&
             !stash->second.draft->empty()) {
    v.line = ChatRowView::Line::Draft;
    v.prefix = app.tr("Draft:") + " ";
    v.text = *stash->second.draft;
  } else if (chat.latest) {
    const auto& last = *chat.latest;
    v.line = ChatRowView::Line::Message;
    v.text = app.render_mentions(last.preview);
    if (last.from_me) {
      auto status = last.status;
      if (status == MessageStatus::Read && !group && !app.settings.send_read_receipts) status = MessageStatus::Delivered;
      switch (status) {
        case MessageStatus::Pending:
          v.status = theme::Icon::Clock;
          break;
        case MessageStatus::Sent:
          v.status = theme::Icon::DeliveryTick;
          break;
        case MessageStatus::Delivered:
          v.status = theme::Icon::DeliveryTicks;
          break;
        case MessageStatus::Read:
        case MessageStatus::Played:
          v.status = theme::Icon::DeliveryTicks;
          v.status_read = true;
          break;
        case MessageStatus::Failed:
          v.status = theme::Icon::CircleAlert;
          v.status_failed = true;
          break;
        case MessageStatus::None:
          break;
      }
    } else if (group && last.sender) {
      const std::string label = app.sender_label(*last.sender, last.sender_name);
      v.prefix = sender_short_name(app, *last.sender, label) + ": ";
    }
  }
  if (chat.unread == 0 && chat.marked_unread) {
    v.accessible_label = v.title + ", unread";
  } else {
    v.accessible_label = v.title + ", " + std::to_string(chat.unread) + " unread messages" +
                         (v.mention ? ", mentioned you" : "");
  }
  return v;
}

gui::Response chat_row(app::App& app, gui::Ui& ui, const Palette& p, const archive::ChatRow& chat) {
  const ChatRowView v = chat_row_view(app, chat, static_cast<std::int64_t>(std::time(nullptr)));
  auto [rect, response] = ui.allocate_exact_size({ui.available_width(), kRowHeight}, gui::Sense::click_only());
  response.widget_info([&] {
    return gui::a11y::WidgetInfo::selected_labeled(gui::a11y::Role::SelectableLabel, response.enabled, v.selected,
                                                   v.accessible_label);
  });
  if (response.has_focus) response.scroll_to_me();
  if (ui.is_rect_visible(rect)) {
    const float x0 = rect.min.x, y0 = rect.min.y, x1 = rect.max.x, cy = rect.center().y;
    auto& painter = ui.painter();
    if (v.selected || response.hovered) {
      painter.rect_filled(rect.expand_sides(-8, -8, -2, -2), gui::CornerRadius::same(12),
                          v.selected ? p.surface_active : p.surface_hover);
    }
    paint_avatar(ui, p, {x0 + 38, cy}, chat.id, v.title);
    if (chat.ephemeral_expiration && *chat.ephemeral_expiration != 0) {
      const float s = 18;
      const gui::Pos2 c{x0 + 62 - 0.15f * s, cy + 24 - 0.15f * s};
      painter.circle_filled(c, 0.58f * s, p.surface);
      paint_icon(ui, theme::Icon::Timer, gui::Rect::from_center_size(c, {s, s}), s, p.accent);
    }
    float time_width = 0;
    if (!v.time.empty()) {
      auto time = ui.ctx().layout(gui::LayoutJob::simple_singleline(
          v.time, gui::FontId::proportional(11.5f), v.has_unread && !v.muted ? p.accent : p.dim));
      time_width = time->size().x;
      painter.galley({x1 - 14 - time_width, y0 + 15}, time, p.dim);
    }
    auto title = line(ui, v.title, named(v.has_unread ? "inter-semibold" : "inter-medium", 14.5f), p.text,
                      (x1 - 14 - time_width - 8) - (x0 + 76));
    emoji::emoji_text(title, ui, {x0 + 76, y0 + 14}, p.text);
    // Marks at the right of the second line, right to left.
    const float my = y0 + 46;
    float cursor = x1 - 14;
    if (v.badge > 0) {
      auto count = ui.ctx().layout(gui::LayoutJob::simple_singleline(std::to_string(v.badge),
                                                                    named("inter-semibold", 11.5f), p.on_accent));
      const float bw = std::max(20.0f, count->size().x + 12);
      const gui::Rect badge = gui::Rect::from_center_size({x1 - 24, my}, {bw, 20});
      painter.rect_filled(badge, gui::CornerRadius::same(10), v.muted ? p.dim : p.accent);
      painter.galley(badge.center() - count->size() / 2, count, p.on_accent);
      cursor -= bw + 6;
      if (v.mention) {
        painter.circle_filled({cursor - 10, my}, 10, p.accent);
        auto at = ui.ctx().layout(gui::LayoutJob::simple_singleline("@", named("inter-semibold", 12), p.on_accent));
        painter.galley(gui::Pos2{cursor - 10, my} - at->size() / 2, at, p.on_accent);
        cursor -= 26;
      }
    } else if (v.dot) {
      painter.circle_filled({x1 - 24, my}, 5, v.muted ? p.dim : p.accent);
      cursor -= 16;
    }
    if (v.muted) {
      paint_icon(ui, theme::Icon::VolumeX, gui::Rect::from_center_size({cursor - 8, my}, {15, 15}), 15, p.dim);
      cursor -= 20;
    }
    if (v.pinned) {
      paint_icon(ui, theme::Icon::Pin, gui::Rect::from_center_size({cursor - 8, my}, {14, 14}), 14, p.dim);
      cursor -= 20;
    }
    const gui::Color32 line_colour = v.muted || !v.has_unread ? p.dim : p.secondary;
    float x = x0 + 76;
    const float y = y0 + 38;
    switch (v.line) {
      case ChatRowView::Line::Empty:
        break;
      case ChatRowView::Line::Typing:
        emoji::emoji_text(line(ui, v.text, named("inter-medium", 13), p.accent, cursor - x), ui, {x, y}, p.accent);
        break;
      case ChatRowView::Line::Draft: {
        auto draft = line(ui, v.prefix, named("inter-medium", 13), p.accent, (cursor - x) * 0.5f);
        emoji::emoji_text(draft, ui, {x, y}, p.accent);
        x += draft.size().x;
        emoji::emoji_text(line(ui, v.text, gui::FontId::proportional(13), line_colour, cursor - x), ui, {x, y},
                          line_colour);
        break;
      }
      case ChatRowView::Line::Message: {
        if (chat.latest && chat.latest->from_me) {
          if (v.status) {
            const gui::Color32 tint = v.status_failed ? p.danger : v.status_read ? p.read : p.secondary;
            paint_icon(ui, *v.status, gui::Rect::from_min_size({x, y}, {16, 16}), 16, tint);
          }
          x += 20;
        } else if (!v.prefix.empty()) {
          auto prefix = line(ui, v.prefix, gui::FontId::proportional(13), line_colour, (cursor - x) * 0.5f);
          emoji::emoji_text(prefix, ui, {x, y}, line_colour);
          x += prefix.size().x;
        }
        emoji::emoji_text(line(ui, v.text, gui::FontId::proportional(13), line_colour, cursor - x), ui, {x, y},
                          line_colour);
        break;
      }
    }
  }
  response.on_hover_cursor(gui::CursorIcon::PointingHand);
  if (response.clicked) {
    conversation::note_chat_opening(ui.ctx(), chat.id, chat.unread);
    app.actions.push_back(app::action::OpenChat{chat.id, v.title, false});
  }
  return response;
}

}  // namespace velmora::ui::chats
