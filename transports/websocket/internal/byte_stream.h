// The stream below the WebSocket, a TCP socket or TLS over it, behind a small interface. Beast's WebSocket
// code is the costliest of the library to compile and it multiplies with every stream kind below it: over
// this interface it is compiled once, in websocket_transport.cpp, and each stream kind's file compiles only
// that stream's few operations.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvalis/transport/websocket.h"

namespace orvalis::transport_internal {

namespace net = boost::asio;
using IoDone = net::any_completion_handler<void(boost::system::error_code, std::size_t)>;
using Done = net::any_completion_handler<void(boost::system::error_code)>;

// Asio 1.81's erased handler has an executor that cannot be asked for blocking.never, which Beast's
// teardown needs: a stream kind runs its handlers on its stream's executor.
template <class Stream, class Handler>
auto on_stream(Stream& stream, Handler handler) {
  return net::bind_executor(stream.get_executor(), std::move(handler));
}

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual net::any_io_executor executor() = 0;
  virtual void read_some(std::vector<net::mutable_buffer> buffers, IoDone done) = 0;
  virtual void write_some(std::vector<net::const_buffer> buffers, IoDone done) = 0;
  // The end of the WebSocket: TLS's close_notify (when used), then the TCP shutdown.
  virtual void teardown(boost::beast::role_type role, Done done) = 0;
  // The TCP socket at the bottom.
  virtual net::ip::tcp::socket& socket() = 0;
};

// A ByteStream as Beast's AsyncStream.
class ErasedStream {
 public:
  using executor_type = net::any_io_executor;
  explicit ErasedStream(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}
  executor_type get_executor() { return stream_->executor(); }
  ByteStream& bytes() { return *stream_; }
  net::ip::tcp::socket& socket() { return stream_->socket(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return initiate<net::mutable_buffer>(&ByteStream::read_some, buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return initiate<net::const_buffer>(&ByteStream::write_some, buffers, std::forward<Token>(token));
  }

 private:
  template <class Buffer, class Buffers, class Token>
  auto initiate(void (ByteStream::*op)(std::vector<Buffer>, IoDone), const Buffers& buffers, Token&& token) {
    std::vector<Buffer> flat(net::buffer_sequence_begin(buffers), net::buffer_sequence_end(buffers));
    return net::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [op](auto handler, ByteStream* s, std::vector<Buffer> b) {
          (s->*op)(std::move(b), IoDone(std::move(handler)));
        },
        token, stream_.get(), std::move(flat));
  }

  std::unique_ptr<ByteStream> stream_;
};

// Found by Beast's WebSocket code through argument-dependent lookup.
template <class Handler>
void async_teardown(boost::beast::role_type role, ErasedStream& stream, Handler&& handler) {
  stream.bytes().teardown(role, Done(std::forward<Handler>(handler)));
}
inline void beast_close_socket(ErasedStream& stream) {
  boost::system::error_code ignored;
  stream.socket().close(ignored);
}

[[nodiscard]] std::unique_ptr<ByteStream> make_plain_stream(net::ip::tcp::socket socket);
// TLS over the socket with the client's handshake done; a Tls-stage error when the name is unusable or the
// handshake fails.
[[nodiscard]] net::awaitable<std::expected<std::unique_ptr<ByteStream>, transport::UpgradeError>> make_tls_stream(
    net::ip::tcp::socket socket, const transport::TlsConnector& tls, const std::string& host,
    const std::string& session_key);

}  // namespace orvalis::transport_internal
