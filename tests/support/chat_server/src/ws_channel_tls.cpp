#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "internal/ws_channel_impl.h"

namespace velmora_test::chat_server_internal {

std::unique_ptr<WsChannel> make_tls_channel(net::ip::tcp::socket socket, net::ssl::context& tls) {
  return std::make_unique<ws_detail::Channel<boost::beast::ssl_stream<boost::beast::tcp_stream>>>(std::move(socket),
                                                                                                   tls);
}

}  // namespace velmora_test::chat_server_internal
