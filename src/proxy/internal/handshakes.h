// The two tunnel handshakes on a connected socket, and the whole tunnel: connect to the proxy, then the
// handshake. Each failure is an I/O error text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <string>

#include "velmora/proxy/proxy_connector.h"

namespace velmora::proxy_internal {

[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> socks5_handshake(
    boost::asio::ip::tcp::socket& socket, const proxy::ProxySettings& settings, const std::string& host, uint16_t port);

[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> http_connect_handshake(
    boost::asio::ip::tcp::socket& socket, const proxy::ProxySettings& settings, const std::string& host, uint16_t port);

// Connects to the proxy and opens the tunnel to host:port; the socket closes with the frame on failure or
// cancellation. Gives the connected descriptor.
[[nodiscard]] boost::asio::awaitable<std::expected<int, std::string>> open_tunnel(proxy::ProxySettings settings,
                                                                                  std::string host, uint16_t port);

}  // namespace velmora::proxy_internal
