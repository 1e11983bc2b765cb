// The plain TCP socket below the WebSocket.
#include <boost/beast/websocket/teardown.hpp>

#include "internal/byte_stream.h"

namespace orvalis::transport_internal {
namespace {

class PlainStream final : public ByteStream {
 public:
  explicit PlainStream(net::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  net::any_io_executor executor() override { return socket_.get_executor(); }
  void read_some(std::vector<net::mutable_buffer> buffers, IoDone done) override {
    socket_.async_read_some(std::move(buffers), on_stream(socket_, std::move(done)));
  }
  void write_some(std::vector<net::const_buffer> buffers, IoDone done) override {
    socket_.async_write_some(std::move(buffers), on_stream(socket_, std::move(done)));
  }
  void teardown(boost::beast::role_type role, Done done) override {
    boost::beast::websocket::async_teardown(role, socket_, on_stream(socket_, std::move(done)));
  }
  net::ip::tcp::socket& socket() override { return socket_; }

 private:
  net::ip::tcp::socket socket_;
};

}  // namespace

std::unique_ptr<ByteStream> make_plain_stream(net::ip::tcp::socket socket) {
  return std::make_unique<PlainStream>(std::move(socket));
}

}  // namespace orvalis::transport_internal
