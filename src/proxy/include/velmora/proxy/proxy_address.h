// The proxy a user types in the settings (or an environment variable names), parsed and checked: a URL of an
// HTTP or SOCKS5 proxy with an optional user name and password. A text without a scheme is an HTTP proxy.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "velmora/proxy/proxy_connector.h"

namespace velmora::proxy {

// The proxy, or the message shown to the user.
[[nodiscard]] std::expected<ProxySettings, std::string> parse_proxy_address(std::string_view text);

}  // namespace velmora::proxy
