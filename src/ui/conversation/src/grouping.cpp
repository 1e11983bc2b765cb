#include "velmora/ui/conversation/grouping.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>

#include <fmt/format.h>


namespace velmora::ui::conversation {
namespace {

namespace kind = content::kind;

std::optional<std::tm> local_tm(std::int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm out{};
  if (localtime_r(&t, &out) == nullptr) return std::nullopt;
  return out;
}

const content::Media* album_media(const StoredMessage& m) {
  if (const auto* i = std::get_if<kind::Image>(&m.content)) return &i->media;
  if (const auto* v = std::get_if<kind::Video>(&m.content); v && !v->note) return &v->media;
  return nullptr;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

float text_lines(std::string_view text, float width) {
  const float per_line = std::max(std::min(width * 0.72f, 560.0f) - 20.0f, 40.0f) / 7.5f;
  return std::max(1.0f, std::ceil(static_cast<float>(scalar_count(text)) / per_line));
}

bool caption_present(const std::optional<std::string>& c) { return c && !c->empty(); }

}  // namespace

std::optional<LocalDate> local_date(std::int64_t unix_seconds) {
  const auto tm = local_tm(unix_seconds);
  if (!tm || tm->tm_year + 1900 > 32767 || tm->tm_year + 1900 < -32768) return std::nullopt;
  return LocalDate{static_cast<std::int16_t>(tm->tm_year + 1900), static_cast<std::uint8_t>(tm->tm_mon + 1),
                   static_cast<std::uint8_t>(tm->tm_mday)};
}

bool different_days(std::int64_t a, std::int64_t b) { return local_date(a) != local_date(b); }

std::string time_of_day(std::int64_t unix_seconds) {
  const auto tm = local_tm(unix_seconds);
  if (!tm) return {};
  return fmt::format("{:02}:{:02}", tm->tm_hour, tm->tm_min);
}

std::string chat_list_time_label(std::int64_t unix_seconds, std::int64_t now) {
  const auto day = local_date(unix_seconds);
  const auto today = local_date(now);
  const auto yesterday = local_date(now - 86400);
  if (!day) return {};
  if (day == today) return time_of_day(unix_seconds);
  if (day == yesterday) return "Yesterday";
  if (now - unix_seconds < 7 * 86400 && unix_seconds < now) {
    static constexpr std::array<const char*, 7> kDays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};
    if (const auto tm = local_tm(unix_seconds)) return kDays[static_cast<std::size_t>(tm->tm_wday) % 7];
  }
  return fmt::format("{}/{}/{}", day->day, day->month, day->year);
}

std::string day_separator_label(std::int64_t unix_seconds, std::int64_t now) {
  const auto day = local_date(unix_seconds);
  if (!day) return {};
  if (day == local_date(now)) return "Today";
  if (day == local_date(now - 86400)) return "Yesterday";
  static constexpr std::array<const char*, 12> kMonths{"January", "February", "March",     "April",
                                                       "May",     "June",     "July",      "August",
                                                       "September", "October", "November", "December"};
  return fmt::format("{} {} {}", day->day, kMonths[(day->month + 11) % 12], day->year);
}

bool is_timer_notice(const StoredMessage& m) { return std::holds_alternative<kind::DisappearingTimer>(m.content); }

Grouping grouping(const StoredMessage* previous, const StoredMessage& current, bool group_chat) {
  Grouping g;
  g.day_separator = previous == nullptr || different_days(previous->timestamp, current.timestamp);
  const bool notice = previous != nullptr && (is_timer_notice(*previous) || is_timer_notice(current));
  const bool other_side = previous != nullptr && previous->from_me != current.from_me;
  const bool other_sender = previous != nullptr && !previous->from_me && !current.from_me &&
                            previous->sender != current.sender;
  g.run_start = g.day_separator || notice || other_side || other_sender;
  g.show_sender = group_chat && !current.from_me &&
                  (g.day_separator || notice || previous->from_me || previous->sender != current.sender);
  return g;
}

bool image_joins_run(const StoredMessage& reference, const StoredMessage& candidate) {
  const auto* image = std::get_if<kind::Image>(&candidate.content);
  return image != nullptr && !caption_present(image->caption) && !image->media.album && !candidate.quoted &&
         candidate.from_me == reference.from_me && candidate.sender == reference.sender &&
         !different_days(candidate.timestamp, reference.timestamp);
}

std::size_t album_length(std::span<const StoredMessage> messages, std::size_t index) {
  if (index >= messages.size()) return 0;
  const StoredMessage& first = messages[index];
  const content::Media* media = album_media(first);
  if (media == nullptr) return 1;
  if (media->album) {
    std::size_t n = 1;
    while (index + n < messages.size()) {
      const StoredMessage& next = messages[index + n];
      const content::Media* nm = album_media(next);
      if (nm == nullptr || nm->album != media->album || next.from_me != first.from_me || next.sender != first.sender ||
          different_days(next.timestamp, first.timestamp))
        break;
      ++n;
    }
    return n >= 2 ? n : 1;
  }
  // An implicit run: only its first message holds the album.
  if (!image_joins_run(first, first)) return 1;
  if (index > 0 && image_joins_run(first, messages[index - 1])) return 1;
  std::size_t n = 1;
  while (index + n < messages.size() && image_joins_run(first, messages[index + n])) ++n;
  return n >= 4 ? n : 1;
}

bool album_joins_previous(std::span<const StoredMessage> messages, std::size_t index) {
  if (index == 0 || index >= messages.size()) return false;
  const StoredMessage& m = messages[index];
  // Four or more loose photos in a row make one group.
  if (image_joins_run(m, m)) {
    std::size_t before = 0;
    while (before < index && image_joins_run(m, messages[index - before - 1])) ++before;
    std::size_t after = 0;
    while (index + after + 1 < messages.size() && image_joins_run(m, messages[index + after + 1])) ++after;
    if (before >= 1 && before + after + 1 > 3) return true;
  }
  const content::Media* media = album_media(m);
  if (media == nullptr || !media->album) return false;
  const StoredMessage& previous = messages[index - 1];
  const content::Media* pm = album_media(previous);
  if (pm == nullptr || pm->album != media->album) return false;
  if (previous.from_me != m.from_me || previous.sender != m.sender) return false;
  const auto day = local_date(m.timestamp);
  const auto previous_day = local_date(previous.timestamp);
  if (day && previous_day) return *day == *previous_day;
  return !previous_day && !day;
}

float guess_row_height(const StoredMessage& m, float width, bool day_separator) {
  float body = 40;
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, kind::Text>) {
          body = text_lines(c.text, width) * 19 + (c.preview ? 60.0f : 0.0f);
        } else if constexpr (std::is_same_v<T, kind::Interactive>) {
          body = text_lines(c.text, width) * 19 + 60;
        } else if constexpr (std::is_same_v<T, kind::Image> || std::is_same_v<T, kind::Video>) {
          body = 200 + (caption_present(c.caption) ? text_lines(*c.caption, width) * 19 : 0.0f);
        } else if constexpr (std::is_same_v<T, kind::Audio>) {
          body = 60;
        } else if constexpr (std::is_same_v<T, kind::Document>) {
          body = 70 + (caption_present(c.caption) ? text_lines(*c.caption, width) * 19 : 0.0f);
        } else if constexpr (std::is_same_v<T, kind::Sticker>) {
          body = 140;
        } else if constexpr (std::is_same_v<T, kind::DisappearingTimer>) {
          body = 0;
        }
      },
      m.content);
  return body + 40 + (day_separator ? 36.0f : 0.0f);
}

std::string unread_divider_text(std::uint32_t count) {
  return std::to_string(count) + (count == 1 ? " unread message" : " unread messages");
}

std::string bubble_description(const StoredMessage& m, const SenderLookup& sender, bool group_chat,
                               bool hide_read_receipts, bool starred, bool pinned) {
  std::string out = m.from_me ? std::string("You") : sender(m);
  out += ": ";
  std::string body;
  if (const auto* t = std::get_if<kind::Text>(&m.content)) {
    body = t->text;
  } else {
    body = archive::content_preview_with_caption(m.content);
  }
  out += body.empty() ? archive::content_preview(m.content) : body;
  if (const auto when = time_of_day(m.timestamp); !when.empty()) out += ", " + when;
  if (m.from_me) {
    auto status = m.status;
    if (status == archive::MessageStatus::Read && hide_read_receipts && !group_chat)
      status = archive::MessageStatus::Delivered;
    switch (status) {
      case archive::MessageStatus::Pending:
        out += ", sending";
        break;
      case archive::MessageStatus::Sent:
        out += ", sent";
        break;
      case archive::MessageStatus::Delivered:
        out += ", delivered";
        break;
      case archive::MessageStatus::Read:
      case archive::MessageStatus::Played:
        out += ", read";
        break;
      case archive::MessageStatus::Failed:
        out += ", not sent";
        break;
      case archive::MessageStatus::None:
        break;
    }
  }
  if (m.forwarded) out += ", forwarded";
  if (m.edited) out += ", edited";
  if (starred) out += ", starred";
  if (pinned) out += ", pinned";
  return out;
}

}  // namespace velmora::ui::conversation
