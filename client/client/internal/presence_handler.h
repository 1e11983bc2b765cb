// The handler of incoming <presence> stanzas: reads the sender, the availability and the last-seen time
// and publishes one Presence event. A stanza without a readable sender publishes nothing.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "orvalis/core/client_event.h"

namespace zadazi::binary {
class Node;
}
namespace orvalis::handlers {
class StanzaHandler;
}

namespace orvalis::client {

// A signed decimal count of seconds since 1970 (optional sign, digits only, 64 bits) as a UTC instant
// inside the calendar's years; anything else ("deny", "none", junk) is unknown.
[[nodiscard]] std::optional<std::chrono::sys_seconds> parse_last_seen(std::string_view text) noexcept;

// The event a presence stanza publishes; none when its "from" is missing or not an address.
[[nodiscard]] std::optional<PresenceEvent> parse_presence(const zadazi::binary::Node& node);

[[nodiscard]] std::shared_ptr<const handlers::StanzaHandler> make_presence_handler();

}  // namespace orvalis::client
