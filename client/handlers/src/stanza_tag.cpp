#include "orvalis/handlers/stanza_tag.h"

#include <array>

#include <fmt/format.h>

namespace orvalis::handlers {

namespace {
constexpr std::array<std::string_view, kStanzaTagCount> kTexts = {
    "ack",          "call",     "chatstate", "error",  "failure",      "ib",      "iq",          "message",
    "notification", "presence", "receipt",   "status", "stream:error", "success", "xmlstreamend"};
constexpr std::array<std::string_view, kStanzaTagCount> kDebugNames = {
    "Ack",          "Call",     "ChatState", "Error",  "Failure",     "Ib",      "Iq",          "Message",
    "Notification", "Presence", "Receipt",   "Status", "StreamError", "Success", "XmlStreamEnd"};
}  // namespace

std::optional<StanzaTag> parse_stanza_tag(std::string_view text) noexcept {
  // Sorted table: a binary search over fifteen short texts.
  std::size_t lo = 0, hi = kTexts.size();
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    const int c = text.compare(kTexts[mid]);
    if (c == 0) return static_cast<StanzaTag>(mid);
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return std::nullopt;
}

std::string_view stanza_tag_text(StanzaTag tag) noexcept { return kTexts[static_cast<std::size_t>(tag)]; }

std::expected<StanzaTag, zadazi::base::DynError> parse_stanza_tag_or_error(std::string_view text) {
  if (auto tag = parse_stanza_tag(text)) return *tag;
  return std::unexpected(zadazi::base::make_error("unknown StanzaTag: {}", text));
}

std::string_view debug_name(StanzaTag tag) noexcept { return kDebugNames[static_cast<std::size_t>(tag)]; }

}  // namespace orvalis::handlers
