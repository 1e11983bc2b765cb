// What the screen reader says for a message row and for the message list, plus the two text helpers other
// screens share: the named-placeholder filler for translated templates and the speech normaliser. Pure,
// UI thread; every fixed word goes through the language's table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/archive/records.h"
#include "velmora/ui/conversation/bubble_context.h"

namespace velmora::ui::conversation::a11y {

using conversation::MediaDownload;

struct ReactionTally {
  std::string emoji;
  std::uint64_t count = 0;
  friend bool operator==(const ReactionTally&, const ReactionTally&) = default;
};

// One per row, filled by the row from its messages.
struct MessageDescriptionParts {
  std::optional<std::string> day_label;
  std::vector<std::string> notices;
  bool unread = false;
  std::string sender;
  std::string body;
  std::string time;
  std::optional<std::string> status;
  std::optional<std::pair<std::string, std::string>> quote;  // name, text
  bool forwarded = false;
  bool edited = false;
  bool starred = false;
  bool pinned = false;
  std::vector<ReactionTally> reactions;
  std::optional<std::string> download;
};

// Words split at Unicode white space, quote bars stripped from their fronts, lone bullets dropped, joined
// with single spaces.
[[nodiscard]] std::string speech_text(std::string_view text);
// Every "{name}" of a pair replaced by its value (first pair wins); unknown or unclosed braces stay.
[[nodiscard]] std::string fill_placeholders(std::string_view templ,
                                            std::span<const std::pair<std::string_view, std::string_view>> pairs);
[[nodiscard]] std::optional<std::string> status_word(const Texts& texts, std::uint8_t status);
[[nodiscard]] std::string message_description(const Texts& texts, const MessageDescriptionParts& parts);
[[nodiscard]] std::vector<ReactionTally> group_reactions(std::span<const content::Reaction> reactions);
[[nodiscard]] std::optional<std::string> download_state_text(const Texts& texts, const content::Content& content,
                                                             const MediaDownload& download, bool fetched_automatically);
[[nodiscard]] std::string call_description(const Texts& texts, const content::kind::Call& call);
[[nodiscard]] std::string album_description(const Texts& texts, std::uint64_t photos, std::uint64_t videos,
                                            std::span<const std::string> captions);
[[nodiscard]] std::string content_description(const Texts& texts, const content::Content& content,
                                              std::string_view text);
[[nodiscard]] std::string message_list_label(const Texts& texts, std::string_view chat_name, bool group);

// The call-log texts the description speaks: the title and, when there is one, the outcome.
[[nodiscard]] std::string call_log_title(const Texts& texts, const content::kind::Call& call);
[[nodiscard]] std::optional<std::string> call_log_outcome_text(const Texts& texts, const content::kind::Call& call);
// "Disappearing messages, 24 hours"; "Disappearing messages, Off" for 0.
[[nodiscard]] std::string disappearing_timer_summary(const Texts& texts, std::uint32_t seconds);
// m:ss of a whole number of seconds (65 is 1:05).
[[nodiscard]] std::string duration_text(std::uint64_t seconds);

}  // namespace velmora::ui::conversation::a11y
