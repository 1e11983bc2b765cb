// The flat text form of a message, for copying and screen readers: who wrote it and when, its text, a
// bracketed marker for what is not text, the reactions and the message it answers. Callers join or trim the
// parts for their own use. Also the composer's test for a suggestion trigger just before the caret.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/archive/records.h"

namespace velmora::ui::conversation {

struct MessagePlainText {
  std::string head;                       // "[{}] {}: " with the date and time, then the sender
  std::string text;                       // the plain body text as handed in
  std::vector<std::string> placeholders;  // what each U+2B1B of the text stands for, in order
  std::string reactions;                  // " ({})", or empty without reactions
  std::optional<std::string> marker;      // the kind marker, e.g. "[photo]"
  std::optional<std::string> reply;       // "(replying to {}: \"{}\")"
  friend bool operator==(const MessagePlainText&, const MessagePlainText&) = default;
};

// A sender address and its optional push name to a display name.
using SenderResolver = std::function<std::string(std::string_view address, const std::optional<std::string>& push)>;
// An address to a display name; the user's own address names the user.
using ParticipantResolver = std::function<std::string(std::string_view address)>;

[[nodiscard]] MessagePlainText quote_plain_text(const archive::StoredMessage& message, std::string text,
                                                std::vector<std::string> placeholders, const SenderResolver& sender,
                                                const ParticipantResolver& participant);

// The bracketed marker of a content kind; none for text and notices.
[[nodiscard]] std::optional<std::string> kind_marker(const content::Content& content);

// "{}:{:02}, {}/{}/{}" (hour, minute, month, day, year) in local time; empty outside the years -9999..9999.
[[nodiscard]] std::string plain_date_time(std::int64_t unix_seconds);

// The text with its inline markers (*bold*, _italic_, ~strike~, ```code```) removed and each mention token
// ("@" and the mention's user) shown as "@" and the participant's name.
[[nodiscard]] std::string markup_plain_text(std::string_view text, std::span<const content::MentionRef> mentions,
                                            const ParticipantResolver& participant);

// One line: the head, the reply and a blank, the marker (and a blank before a non-empty body), the body text,
// then the reactions.
[[nodiscard]] std::string transcript_line(const MessagePlainText& record, std::string_view body);

struct TriggerMatch {
  bool found = false;
  std::size_t offset = 0;  // the trigger's byte offset
  friend bool operator==(const TriggerMatch&, const TriggerMatch&) = default;
};
// Whether the character just before the caret (a character index) is `trigger` standing at the text's start
// or after a character that is neither a letter nor a digit.
[[nodiscard]] TriggerMatch trigger_before_cursor(std::string_view text, std::size_t caret, char32_t trigger);

}  // namespace velmora::ui::conversation
