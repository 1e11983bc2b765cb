#include "internal/ws_channel_impl.h"

namespace velmora_test::chat_server_internal {

std::unique_ptr<WsChannel> make_plain_channel(net::ip::tcp::socket socket) {
  return std::make_unique<ws_detail::Channel<boost::beast::tcp_stream>>(std::move(socket));
}

}  // namespace velmora_test::chat_server_internal
