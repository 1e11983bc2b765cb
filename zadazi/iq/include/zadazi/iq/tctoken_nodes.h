// The trusted-contact token on the wire: the child elements that carry a token on outgoing stanzas, and the
// reader of the "privacy_token" notification that lists the tokens a contact issued, each with its time.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "zadazi/binary/node.h"

namespace zadazi::iq {

struct TcToken {
  std::vector<std::uint8_t> token;
  std::int64_t timestamp = 0;  // seconds since the Unix epoch
  friend bool operator==(const TcToken&, const TcToken&) = default;
};

[[nodiscard]] binary::Node tctoken_child_node(std::span<const std::uint8_t> token);
[[nodiscard]] binary::Node cstoken_child_node(std::span<const std::uint8_t> token);

// The "trusted_contact" tokens of the first <tokens> child, in document order. A missing or malformed "t"
// of such a token fails the whole reading; a token without binary content is skipped with a warning.
[[nodiscard]] std::expected<std::vector<TcToken>, std::string> parse_privacy_token_notification(
    const binary::Node& notification);

}  // namespace zadazi::iq
