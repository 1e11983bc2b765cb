#include "orvalis/voip/relay_params.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "zadazi/crypto/encoding.h"

namespace orvalis::voip {

std::string SocketAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (v6) {
    inet_ntop(AF_INET6, ip.data(), text, sizeof text);
    return fmt::format("[{}]:{}", text, port);
  }
  inet_ntop(AF_INET, ip.data(), text, sizeof text);
  return fmt::format("{}:{}", text, port);
}

std::optional<SocketAddress> parse_socket_address(std::string_view host, std::uint16_t port) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string text(host);
  SocketAddress out;
  out.port = port;
  if (text.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, text.c_str(), out.ip.data()) != 1) return std::nullopt;
    return out;
  }
  // Zone identifiers ("%eth0") name a local interface, never a relay.
  if (inet_pton(AF_INET6, text.c_str(), out.ip.data()) != 1) return std::nullopt;
  out.v6 = true;
  return out;
}

std::optional<RelayConnectParams> relay_connect_params(const RelayDescription& relay) {
  auto address = parse_socket_address(relay.host, relay.port);
  if (!address) return std::nullopt;
  return RelayConnectParams{zadazi::crypto::base64_encode(relay.token), relay.key, *address};
}

}  // namespace orvalis::voip
