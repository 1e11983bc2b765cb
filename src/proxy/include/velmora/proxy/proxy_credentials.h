// The user name and password a proxy URL carries in its user information, turned back into plain text: the
// URL parser keeps both percent-encoded.
#pragma once

#include <string>
#include <string_view>

namespace boost::urls {
class url_view_base;
}

namespace velmora::proxy {

struct ProxyCredentials {
  std::string user;
  std::string password;
};

// Each "%" followed by two hexadecimal digits (either case) becomes the byte they encode; every other byte
// stays, a lone "%" included. The bytes are then read as UTF-8, one U+FFFD standing for each maximal
// invalid subsequence.
[[nodiscard]] std::string percent_decode(std::string_view text);

// The decoded user name and password of a parsed URL; an absent component reads as empty. Never fails.
[[nodiscard]] ProxyCredentials proxy_url_credentials(const boost::urls::url_view_base& url);

}  // namespace velmora::proxy
