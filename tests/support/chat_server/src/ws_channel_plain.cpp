// The plain TCP stream below the WebSocket.
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "internal/byte_stream.h"

namespace velmora_test::chat_server_internal {
namespace {

class PlainStream final : public StreamKind<boost::beast::tcp_stream> {
 public:
  explicit PlainStream(net::ip::tcp::socket socket) : StreamKind(std::move(socket)) {}
  bool tls() const override { return false; }
  void handshake(Done done) override {
    net::post(stream_.get_executor(),
              [done = std::move(done)]() mutable { std::move(done)(boost::system::error_code{}); });
  }
  void teardown(boost::beast::role_type role, Done done) override {
    boost::beast::websocket::async_teardown(role, stream_.socket(), on_stream(stream_, std::move(done)));
  }
};

}  // namespace

std::unique_ptr<WsChannel> make_plain_channel(net::ip::tcp::socket socket) {
  return make_channel(std::make_unique<PlainStream>(std::move(socket)));
}

}  // namespace velmora_test::chat_server_internal
