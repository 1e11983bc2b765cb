// Connecting to a host name's resolved addresses: each is tried in turn until one accepts, so an address
// without a route (an IPv6 address on a machine without IPv6, say) does not hide the ones after it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <vector>

namespace orvalis::transport_internal {

// Leaves `socket` connected to the first endpoint that accepts and returns success, or returns the last
// endpoint's error (an empty list gives host_not_found) with the socket closed.
[[nodiscard]] boost::asio::awaitable<boost::system::error_code> connect_in_order(
    boost::asio::ip::tcp::socket& socket, const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);

}  // namespace orvalis::transport_internal
