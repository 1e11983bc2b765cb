// The fifteen top-level stanza tags, matched on their exact text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvalis::handlers {

enum class StanzaTag : std::uint8_t {
  Ack,
  Call,
  Chatstate,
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

}  // namespace orvalis::handlers
