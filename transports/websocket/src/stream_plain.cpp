// The plain TCP socket below the WebSocket.
#include <boost/beast/websocket/teardown.hpp>

#include "internal/byte_stream.h"

namespace orvalis::transport_internal {
namespace {

class PlainStream final : public transport::StreamKind<net::ip::tcp::socket, LowerStream> {
 public:
  explicit PlainStream(net::ip::tcp::socket socket) : StreamKind(std::move(socket)) {}
  void teardown(boost::beast::role_type role, Done done) override {
    boost::beast::websocket::async_teardown(role, stream_, transport::on_stream(stream_, std::move(done)));
  }
  net::ip::tcp::socket& socket() override { return stream_; }
};

}  // namespace

std::unique_ptr<LowerStream> make_plain_stream(net::ip::tcp::socket socket) {
  return std::make_unique<PlainStream>(std::move(socket));
}

}  // namespace orvalis::transport_internal
