// What a received message becomes in the archive: its stored content (or nothing: such a message is not
// stored), and beside it its context, forwarded flag, thumbnail, mentions and reaction target. Pure
// functions of the message: no worker state, no input or output, no failure; absent fields give absent
// results. The live filer, the history import and the start-up passes all go through them, so a message
// gets the same stored content whichever way it arrives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/content/content.h"

namespace message_schema {
struct Message;
struct ContextInfo;
struct LocationMessage;
struct LiveLocationContent;
}  // namespace message_schema

namespace velmora::backend::worker {

using message_schema::Message;

[[nodiscard]] std::optional<content::Content> classify_message_content(const Message& message);
// "livelocation" and the id of the message it continues.
[[nodiscard]] std::optional<std::pair<content::Content, std::optional<std::string>>> live_location_content(
    const message_schema::LocationMessage* location, const message_schema::LiveLocationContent* live);

// The message below its wrappers (31, 40, 37, 55, 59, 53, 58, each at most once); with `follow_67` also
// through field 67 repeatedly. Null when a field 67 holds no message.
[[nodiscard]] const Message* unwrap_message(const Message& message, bool follow_67);
[[nodiscard]] std::optional<std::string> message_text(const Message& message);
[[nodiscard]] const message_schema::ContextInfo* message_context_info(const Message& message);
[[nodiscard]] bool message_is_forwarded(const Message& message);
[[nodiscard]] std::optional<std::vector<std::uint8_t>> message_thumbnail(const Message& message);
// With "mention-all" appended (once) when the context mentions everyone.
[[nodiscard]] std::vector<std::string> message_mentioned_ids(const Message& message);
[[nodiscard]] std::optional<std::string> reaction_target_id(const Message& message);

// The text when it holds a character that is not Unicode white space.
[[nodiscard]] std::optional<std::string> non_blank_text(const std::optional<std::string>& text);
// Trimmed of Unicode white space at both ends.
[[nodiscard]] std::string trim_unicode_space(std::string_view text);
[[nodiscard]] std::string hex_text_of_first(const std::optional<std::vector<std::uint8_t>>& a,
                                            const std::optional<std::vector<std::uint8_t>>& b);
[[nodiscard]] content::Content unsupported_content(std::string what);
inline constexpr std::string_view kDefaultDocumentName = "Document";
inline constexpr std::string_view kDefaultContactName = "Contact";
inline constexpr std::string_view kDefaultPollQuestion = "Poll";

}  // namespace velmora::backend::worker
