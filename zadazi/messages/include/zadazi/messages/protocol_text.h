// Small texts of the protocol whose exact form is observable: the notification hash as the server sends
// it, the client revision read from the service's web assets, host comparison for media URLs, the display
// name of a companion platform and the split or escaped lines of a multi-line text. (The hash itself is
// crypto::add_notification_key; the log summary of a codec error is binary::append_redacted_binary_error_text.)
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zadazi::messages {

// Standard Base64 of exactly three bytes (four characters, no padding); anything else gives none.
[[nodiscard]] std::optional<std::array<std::uint8_t, 3>> decode_notification_hash(std::string_view text);

struct ClientRevision {
  std::uint32_t major = 0, minor = 0, patch = 0;
  friend bool operator==(const ClientRevision&, const ClientRevision&) = default;
};
[[nodiscard]] std::optional<ClientRevision> parse_client_revision(std::string_view assets);

// Equal ignoring ASCII case, or both bracketed IPv6 literals of the same address.
[[nodiscard]] bool same_host(std::string_view a, std::string_view b);

// "Chrome (Windows)" and the like; browser index 9 and above give "Android (<os>)". An unknown or empty
// operating-system text counts as Linux.
[[nodiscard]] std::string companion_platform_name(std::uint32_t browser_index, std::string_view os_text);

// With `split`: the lines (a carriage return before a line feed dropped, no empty last line); without it,
// one text with each line feed written as backslash-n.
[[nodiscard]] std::vector<std::string> text_lines(std::string_view text, bool split);

}  // namespace zadazi::messages
