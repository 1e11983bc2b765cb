// Web links in a message text as the link preview rules see them: the first link as written, and the
// normal form a link parses to (lower-case scheme and host, "/" for an empty path), none when it is not
// an http or https address with a host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::backend::worker {

[[nodiscard]] std::optional<std::string> first_web_link(std::string_view text);
[[nodiscard]] std::optional<std::string> parse_web_link(std::string_view link);

}  // namespace velmora::backend::worker
