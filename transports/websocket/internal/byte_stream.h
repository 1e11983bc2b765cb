// The stream below the WebSocket, a TCP socket or TLS over it, behind the erased stream: Beast's WebSocket
// code is compiled once, in websocket_transport.cpp, and each stream kind's file compiles only that stream's
// few operations.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <expected>
#include <memory>
#include <string>

#include "orvalis/transport/erased_stream.h"
#include "orvalis/transport/websocket.h"

namespace orvalis::transport_internal {

namespace net = boost::asio;
using transport::Done;

class LowerStream : public transport::ByteStream {
 public:
  // The end of the WebSocket: TLS's close_notify (when used), then the TCP shutdown.
  virtual void teardown(boost::beast::role_type role, Done done) = 0;
  // The TCP socket at the bottom.
  virtual net::ip::tcp::socket& socket() = 0;
};

using ErasedStream = transport::ErasedStream<LowerStream>;

// Found by Beast's WebSocket code through argument-dependent lookup (LowerStream's namespace).
template <class Handler>
void async_teardown(boost::beast::role_type role, ErasedStream& stream, Handler&& handler) {
  stream.bytes().teardown(role, Done(std::forward<Handler>(handler)));
}
inline void beast_close_socket(ErasedStream& stream) {
  boost::system::error_code ignored;
  stream.bytes().socket().close(ignored);
}

[[nodiscard]] std::unique_ptr<LowerStream> make_plain_stream(net::ip::tcp::socket socket);
// TLS over the socket with the client's handshake done; a Tls-stage error when the name is unusable or the
// handshake fails.
[[nodiscard]] net::awaitable<std::expected<std::unique_ptr<LowerStream>, transport::UpgradeError>> make_tls_stream(
    net::ip::tcp::socket socket, const transport::TlsConnector& tls, const std::string& host,
    const std::string& session_key);

}  // namespace orvalis::transport_internal
