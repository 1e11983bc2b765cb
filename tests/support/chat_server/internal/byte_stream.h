// The stream below the WebSocket, plain TCP or TLS over it, behind a small interface. Beast's WebSocket
// code is the costliest of the tree to compile, and it multiplies with every layer below it: over this
// interface it is compiled once, in ws_channel.cpp, and each file of a stream kind compiles only that
// stream's few operations.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "internal/ws_channel.h"

namespace velmora_test::chat_server_internal {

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
  // The server's side of the TLS handshake; nothing for a plain stream.
  [[nodiscard]] virtual bool tls() const = 0;
  virtual void handshake(Done done) = 0;
  // The end of the WebSocket: TLS's close_notify (when used), then the TCP shutdown.
  virtual void teardown(boost::beast::role_type role, Done done) = 0;
  virtual void expires_after(std::chrono::steady_clock::duration limit) = 0;
  virtual void expires_never() = 0;
  // Closes the TCP connection at once.
  virtual void close() = 0;
};

// A ByteStream as Beast's AsyncStream.
class ErasedStream {
 public:
  using executor_type = net::any_io_executor;
  explicit ErasedStream(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}
  executor_type get_executor() { return stream_->executor(); }
  ByteStream& bytes() { return *stream_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return initiate<net::mutable_buffer>(&ByteStream::read_some, buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return initiate<net::const_buffer>(&ByteStream::write_some, buffers, std::forward<Token>(token));
  }

  template <class Token>
  auto async_handshake(Token&& token) {
    return net::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, ByteStream* s) { s->handshake(Done(std::move(handler))); }, token, stream_.get());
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

// What every stream kind does alike: reads and writes on its stream, whose handlers run on its executor.
template <class Stream>
class StreamKind : public ByteStream {
 public:
  template <class... Args>
  explicit StreamKind(Args&&... args) : stream_(std::forward<Args>(args)...) {}
  net::any_io_executor executor() override { return stream_.get_executor(); }
  void read_some(std::vector<net::mutable_buffer> buffers, IoDone done) override {
    stream_.async_read_some(std::move(buffers), on_stream(stream_, std::move(done)));
  }
  void write_some(std::vector<net::const_buffer> buffers, IoDone done) override {
    stream_.async_write_some(std::move(buffers), on_stream(stream_, std::move(done)));
  }
  void expires_after(std::chrono::steady_clock::duration limit) override {
    boost::beast::get_lowest_layer(stream_).expires_after(limit);
  }
  void expires_never() override { boost::beast::get_lowest_layer(stream_).expires_never(); }
  void close() override {
    boost::system::error_code ignored;
    auto& socket = boost::beast::get_lowest_layer(stream_).socket();
    socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

 protected:
  Stream stream_;
};

// Found by Beast's WebSocket code through argument-dependent lookup.
template <class Handler>
void async_teardown(boost::beast::role_type role, ErasedStream& stream, Handler&& handler) {
  stream.bytes().teardown(role, Done(std::forward<Handler>(handler)));
}
inline void beast_close_socket(ErasedStream& stream) { stream.bytes().close(); }

[[nodiscard]] std::unique_ptr<WsChannel> make_channel(std::unique_ptr<ByteStream> stream);

}  // namespace velmora_test::chat_server_internal
