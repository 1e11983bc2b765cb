#include "orvalis/handlers/stanza_tag.h"

#include <array>

namespace orvalis::handlers {

namespace {
constexpr std::array<std::string_view, kStanzaTagCount> kTexts = {
    "ack",          "call",     "chatstate", "error",  "failure",      "ib",      "iq",          "message",
    "notification", "presence", "receipt",   "status", "stream:error", "success", "xmlstreamend"};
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

}  // namespace orvalis::handlers
