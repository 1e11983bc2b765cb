// TLS over TCP below the WebSocket.
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "internal/byte_stream.h"

namespace velmora_test::chat_server_internal {
namespace {

class TlsStream final : public StreamKind<boost::beast::ssl_stream<boost::beast::tcp_stream>> {
 public:
  TlsStream(net::ip::tcp::socket socket, net::ssl::context& tls)
      : StreamKind(boost::beast::tcp_stream(std::move(socket)), tls) {}
  bool tls() const override { return true; }
  void handshake(Done done) override {
    stream_.async_handshake(net::ssl::stream_base::server, on_stream(stream_, std::move(done)));
  }
  void teardown(boost::beast::role_type role, Done done) override {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream_, on_stream(stream_, std::move(done)));
  }
};

}  // namespace

std::unique_ptr<WsChannel> make_tls_channel(net::ip::tcp::socket socket, net::ssl::context& tls) {
  return make_channel(std::make_unique<TlsStream>(std::move(socket), tls));
}

}  // namespace velmora_test::chat_server_internal
