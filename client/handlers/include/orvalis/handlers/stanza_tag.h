// The fifteen top-level stanza tags, matched on their exact text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "zadazi/base/dyn_error.h"

namespace orvalis::handlers {

enum class StanzaTag : std::uint8_t {
  Ack,
  Call,
  ChatState,
  Error,
  Failure,
  Ib,
  Iq,
  Message,
  Notification,
  Presence,
  Receipt,
  Status,
  StreamError,
  Success,
  XmlStreamEnd,
};

inline constexpr std::size_t kStanzaTagCount = 15;

// Exact match ("Message" is not a tag); none for any other text.
[[nodiscard]] std::optional<StanzaTag> parse_stanza_tag(std::string_view text) noexcept;
[[nodiscard]] std::string_view stanza_tag_text(StanzaTag tag) noexcept;
// The same match for callers that report the miss: "unknown StanzaTag: <text>".
[[nodiscard]] std::expected<StanzaTag, zadazi::base::DynError> parse_stanza_tag_or_error(std::string_view text);
// "Ack", "ChatState", ..., "XmlStreamEnd"
[[nodiscard]] std::string_view debug_name(StanzaTag tag) noexcept;

}  // namespace orvalis::handlers
