// What the relay transport needs of a relay to connect to it: the relay's socket address (an IP literal
// and port), its token in Base64 and its key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis::voip {

// What a relay description carries for connecting (the rest of it is the signalling's).
struct RelayDescription {
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::uint8_t> token;
  std::vector<std::uint8_t> key;
};

struct SocketAddress {
  std::array<std::uint8_t, 16> ip{};  // IPv4 in the first four bytes
  bool v6 = false;
  std::uint16_t port = 0;

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// "host:port" with an IPv4 or (bracketed or bare) IPv6 literal host; none for anything else.
[[nodiscard]] std::optional<SocketAddress> parse_socket_address(std::string_view host, std::uint16_t port);

struct RelayConnectParams {
  std::string token;  // standard Base64 with padding; empty without token bytes
  std::vector<std::uint8_t> key;
  SocketAddress address;
};

// None when the relay's host is not an IP literal.
[[nodiscard]] std::optional<RelayConnectParams> relay_connect_params(const RelayDescription& relay);

}  // namespace orvalis::voip
