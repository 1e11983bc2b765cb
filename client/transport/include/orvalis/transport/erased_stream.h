// A byte stream (a TCP socket, or TLS over one) behind a small interface, as Beast's AsyncStream. Beast's
// composed operations (WebSocket, HTTP) are the costliest code of the tree to compile, and they multiply with
// every stream kind below them: over this interface they are compiled once, and each stream kind compiles
// only its own reads and writes.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <utility>
#include <vector>

namespace orvalis::transport {

using IoDone = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
using Done = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// Asio 1.81's erased handler has an executor that cannot be asked for blocking.never, which Beast's
// teardown needs: a stream kind runs its handlers on its stream's executor.
template <class Stream, class Handler>
auto on_stream(Stream& stream, Handler handler) {
  return boost::asio::bind_executor(stream.get_executor(), std::move(handler));
}

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  virtual void read_some(std::vector<boost::asio::mutable_buffer> buffers, IoDone done) = 0;
  virtual void write_some(std::vector<boost::asio::const_buffer> buffers, IoDone done) = 0;
};

// The reads and writes of one stream (or of a reference to one) for an interface derived from ByteStream.
template <class Stream, class Interface = ByteStream>
class StreamKind : public Interface {
 public:
  template <class... Args>
  explicit StreamKind(Args&&... args) : stream_(std::forward<Args>(args)...) {}
  boost::asio::any_io_executor executor() override { return stream_.get_executor(); }
  void read_some(std::vector<boost::asio::mutable_buffer> buffers, IoDone done) override {
    stream_.async_read_some(std::move(buffers), on_stream(stream_, std::move(done)));
  }
  void write_some(std::vector<boost::asio::const_buffer> buffers, IoDone done) override {
    stream_.async_write_some(std::move(buffers), on_stream(stream_, std::move(done)));
  }

 protected:
  Stream stream_;
};

// A ByteStream (or an interface derived from it) as Beast's AsyncStream.
template <class Interface = ByteStream>
class ErasedStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  explicit ErasedStream(std::unique_ptr<Interface> stream) : stream_(std::move(stream)) {}
  executor_type get_executor() { return stream_->executor(); }
  Interface& bytes() { return *stream_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return initiate<boost::asio::mutable_buffer>(&ByteStream::read_some, buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return initiate<boost::asio::const_buffer>(&ByteStream::write_some, buffers, std::forward<Token>(token));
  }

 private:
  template <class Buffer, class Buffers, class Token>
  auto initiate(void (ByteStream::*op)(std::vector<Buffer>, IoDone), const Buffers& buffers, Token&& token) {
    std::vector<Buffer> flat(boost::asio::buffer_sequence_begin(buffers), boost::asio::buffer_sequence_end(buffers));
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [op](auto handler, ByteStream* s, std::vector<Buffer> b) {
          (s->*op)(std::move(b), IoDone(std::move(handler)));
        },
        token, static_cast<ByteStream*>(stream_.get()), std::move(flat));
  }

  std::unique_ptr<Interface> stream_;
};

}  // namespace orvalis::transport
