// The message of a text send, built from what the composer gathered: plain text (field 1) when nothing
// else comes with it, else an extended text (field 6) carrying the reply context, the mentioned ids, the
// everyone flag and the link preview.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "message_schema/context_info.schema.h"
#include "message_schema/message.schema.h"
#include "velmora/backend/worker_command.h"
#include "velmora/content/records.h"

namespace velmora::backend::worker {

struct SplitMentions {
  std::vector<std::string> ids;
  bool everyone = false;
};
// Exactly "mention-all" is the everyone marker; any other entry is an id.
[[nodiscard]] SplitMentions split_mentions(const std::vector<std::string>& mentions);

[[nodiscard]] message_schema::Message build_text_message(const std::string& text,
                                                         std::optional<message_schema::ContextInfo> context,
                                                         const std::vector<std::string>& mentions);

// A context quoting an empty view-once item: 1 video, 2 voice note, 3 audio, anything else a photo.
[[nodiscard]] message_schema::ContextInfo placeholder_quoted_media(std::uint8_t kind);

// Clears the everyone flag of the context and of the context of the message it quotes.
void strip_mention_all(message_schema::ContextInfo& context);

// Attaches the preview when it answers the text's first link; the preview kept, or none when dropped.
[[nodiscard]] std::optional<content::LinkPreview> attach_link_preview(message_schema::Message& message,
                                                                      const std::string& text,
                                                                      const FetchedLinkPreview& preview);

// Width and height of a baseline or progressive JPEG; none when the bytes are not one.
[[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_dimensions(
    std::span<const std::uint8_t> bytes);

}  // namespace velmora::backend::worker
