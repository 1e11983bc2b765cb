// The message list's arithmetic, apart from any drawing: local days, the time and day texts, the runs of
// consecutive messages that share a bubble group, albums, the height guess of a row not laid out yet, the
// unread divider's text and the plain-text description of a bubble for screen readers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velmora/archive/records.h"

namespace velmora::ui::conversation {

using archive::StoredMessage;

struct LocalDate {
  std::int16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  friend auto operator<=>(const LocalDate&, const LocalDate&) = default;
};

// The local calendar date of a Unix time; none when the time zone cannot place it.
[[nodiscard]] std::optional<LocalDate> local_date(std::int64_t unix_seconds);
// Different days; exactly one dateless side counts as different, two as the same.
[[nodiscard]] bool different_days(std::int64_t a, std::int64_t b);
// "14:05" in local time; empty when the time has no local date.
[[nodiscard]] std::string time_of_day(std::int64_t unix_seconds);
// The chat list's time: the time of day for today, "Yesterday", the weekday within a week, else d/m/yyyy.
[[nodiscard]] std::string chat_list_time_label(std::int64_t unix_seconds, std::int64_t now);
// The day pill: "Today", "Yesterday", else "17 December 2026".
[[nodiscard]] std::string day_separator_label(std::int64_t unix_seconds, std::int64_t now);

// "disappearing_timer": a system notice, never part of a run.
[[nodiscard]] bool is_timer_notice(const StoredMessage& m);

// The grouping flags of a row (glass off): the row starts a run; the sender's name shows.
struct Grouping {
  bool day_separator = false;
  bool run_start = false;
  bool show_sender = false;
};
[[nodiscard]] Grouping grouping(const StoredMessage* previous, const StoredMessage& current, bool group_chat);

// An uncaptioned, unquoted image without album id from the same side and sender on the same day.
[[nodiscard]] bool image_joins_run(const StoredMessage& reference, const StoredMessage& candidate);
// The number of messages from `index` on that form the row's album (1: no album). Explicit albums share an
// album id; an implicit one is a run of four or more joining images starting at `index`.
[[nodiscard]] std::size_t album_length(std::span<const StoredMessage> messages, std::size_t index);
// Whether the message continues an album that started earlier (it gets no row).
[[nodiscard]] bool album_joins_previous(std::span<const StoredMessage> messages, std::size_t index);

// A row's height before it was laid out, in points; `day_separator` adds the pill's room.
[[nodiscard]] float guess_row_height(const StoredMessage& m, float width, bool day_separator);

// "1 unread message", "{n} unread messages".
[[nodiscard]] std::string unread_divider_text(std::uint32_t count);

// The message's text for the screen reader: sender, body, time, status and marks.
using SenderLookup = std::function<std::string(const StoredMessage&)>;
[[nodiscard]] std::string bubble_description(const StoredMessage& m, const SenderLookup& sender, bool group_chat,
                                             bool hide_read_receipts, bool starred, bool pinned);

}  // namespace velmora::ui::conversation
