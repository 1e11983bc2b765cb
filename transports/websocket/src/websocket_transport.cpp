// The WebSocket transport over Beast: one strand per connection carries every operation on the stream;
// the reader task and the callers of send/disconnect meet only through the stream's strand, a FIFO lock
// around the write side, a stop signal and the event channel.
#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>

#include "internal/tls_impl.h"
#include "orvalis/transport/websocket.h"

namespace orvalis::transport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using namespace net::experimental::awaitable_operators;

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

using EventChannel = net::experimental::concurrent_channel<void(error_code, TransportEvent)>;
using SignalChannel = net::experimental::concurrent_channel<void(error_code)>;

struct EventReceiver::Impl {
  explicit Impl(net::any_io_executor ex) : channel(ex, kEventChannelCapacity) {}
  EventChannel channel;
};

EventReceiver::EventReceiver(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventReceiver::EventReceiver(EventReceiver&&) noexcept = default;
EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->channel.close();
    impl_ = std::move(other.impl_);
    ended_ = other.ended_;
  }
  return *this;
}
EventReceiver::~EventReceiver() {
  if (impl_) impl_->channel.close();  // the reader learns that nobody listens
}

net::awaitable<std::optional<TransportEvent>> EventReceiver::receive() {
  if (!impl_ || ended_) co_return std::nullopt;
  auto [ec, event] = co_await impl_->channel.async_receive(use_tuple);
  if (ec) {
    ended_ = true;
    co_return std::nullopt;
  }
  // Disconnected is the in-band end of the stream: closing the channel would drop what is queued.
  if (std::holds_alternative<Disconnected>(event)) ended_ = true;
  co_return std::move(event);
}

namespace {

// Set once; waiters wake when it is set (or when its owner is released).
class StopSignal {
 public:
  explicit StopSignal(net::any_io_executor ex) : channel_(ex, 0) {}
  void fire() {
    if (!stopped_.exchange(true)) channel_.close();
  }
  [[nodiscard]] bool stopped() const { return stopped_.load(); }
  net::awaitable<void> wait() {
    if (stopped()) co_return;
    auto [ec] = co_await channel_.async_receive(use_tuple);
    (void)ec;
  }

 private:
  std::atomic<bool> stopped_{false};
  SignalChannel channel_;
};

struct ConnBase {
  virtual ~ConnBase() = default;
};

template <typename Next>
struct Conn final : ConnBase {
  template <typename... Args>
  Conn(net::strand<net::any_io_executor> s, Args&&... args) : strand(s), stream(std::forward<Args>(args)...), stop(s) {}

  net::strand<net::any_io_executor> strand;
  ws::stream<Next> stream;
  StopSignal stop;

  // The write side and its FIFO lock; touched only on the strand.
  struct Waiter {
    explicit Waiter(net::any_io_executor ex) : timer(ex, net::steady_timer::time_point::max()) {}
    net::steady_timer timer;
    bool granted = false;
  };
  bool write_half = true;
  bool locked = false;
  std::deque<std::shared_ptr<Waiter>> waiters;

  net::awaitable<bool> lock() {
    if (!locked) {
      locked = true;
      co_return true;
    }
    auto w = std::make_shared<Waiter>(strand);
    waiters.push_back(w);
    auto [ec] = co_await w->timer.async_wait(use_tuple);
    (void)ec;
    if (w->granted) co_return true;
    std::erase(waiters, w);  // abandoned while waiting
    co_return false;
  }
  void unlock() {
    if (waiters.empty()) {
      locked = false;
      return;
    }
    auto next = waiters.front();
    waiters.pop_front();
    next->granted = true;
    next->timer.cancel();
  }
  void cancel_io() {
    error_code ignored;
    beast::get_lowest_layer(stream).cancel(ignored);
  }
};

template <typename Next>
net::awaitable<void> read_loop(std::shared_ptr<Conn<Next>> c, std::shared_ptr<EventReceiver::Impl> events) {
  DisconnectReason reason;
  beast::flat_buffer buffer;
  for (;;) {
    if (c->stop.stopped()) break;
    auto [ec, n] = co_await c->stream.async_read(buffer, use_tuple);
    if (c->stop.stopped()) break;  // a pending stop wins over pending data
    if (ec) {
      if (ec == ws::error::closed) {
        const auto& cr = c->stream.reason();
        const uint16_t code = cr.code == ws::close_code::none ? uint16_t{1005} : static_cast<uint16_t>(cr.code);
        reason = DisconnectReason::server_close(code, std::string(cr.reason.c_str(), cr.reason.size()));
      } else if (ec == net::error::eof || ec == net::ssl::error::stream_truncated) {
        // An end inside a message is a broken stream, not a clean end.
        reason = c->stream.is_message_done()
                     ? DisconnectReason::stream_ended()
                     : DisconnectReason::read_error("connection closed in the middle of a frame");
      } else {
        reason = DisconnectReason::read_error(ec.message());
      }
      break;
    }
    if (c->stream.got_text()) {
      buffer.consume(buffer.size());
      continue;
    }
    // The payload gets a buffer of exactly its size that nothing else holds, so the frame reader may
    // adopt it without copying again.
    std::vector<uint8_t> payload(n);
    net::buffer_copy(net::buffer(payload), buffer.data());
    buffer.consume(buffer.size());
    TransportEvent event = DataReceived{SharedBytes(std::move(payload))};
    if (events->channel.try_send(error_code{}, std::move(event))) continue;
    if (c->stop.stopped()) break;
    auto sent = co_await (events->channel.async_send(error_code{}, std::move(event), use_tuple) || c->stop.wait());
    if (sent.index() == 1) break;
    if (auto [send_ec] = std::get<0>(sent); send_ec) {
      // The receiving side is gone: nobody will read a Disconnected either.
      co_return;
    }
  }
  // Named, not a temporary inside the co_await: g++ 12 mishandles such temporaries' destructors.
  TransportEvent last = Disconnected{std::move(reason)};
  auto [ec] = co_await events->channel.async_send(error_code{}, std::move(last), use_tuple);
  (void)ec;
}

// Plain functions rather than capturing lambdas: the parameters live in the coroutine frame.
template <typename Next>
net::awaitable<std::expected<void, TransportError>> send_on_strand(std::shared_ptr<Conn<Next>> c, SharedBytes bytes) {
  if (!co_await c->lock()) co_return std::unexpected(TransportError{"Socket is closed", {}});
  std::expected<void, TransportError> result;
  if (!c->write_half) {
    result = std::unexpected(TransportError{"Socket is closed", {}});
  } else {
    auto [ec, n] = co_await c->stream.async_write(net::buffer(bytes.data(), bytes.size()), use_tuple);
    (void)n;
    if (ec)
      result = std::unexpected(TransportError{fmt::format("WebSocket send error: {}", ec.message()), ec.message()});
  }
  c->unlock();
  co_return result;
}

template <typename Next>
net::awaitable<void> disconnect_on_strand(std::shared_ptr<Conn<Next>> c) {
  const bool got = co_await c->lock();
  const bool had = got && std::exchange(c->write_half, false);
  if (had) {
    // The reader's pending read takes the peer's answer; errors are of no interest here.
    const ws::close_reason normal(ws::close_code::normal);
    auto [ec] = co_await c->stream.async_close(normal, use_tuple);
    if (ec) c->cancel_io();
  }
  if (got) c->unlock();
}

template <typename Next>
class WebSocketTransport final : public Transport {
 public:
  explicit WebSocketTransport(std::shared_ptr<Conn<Next>> conn) : conn_(std::move(conn)) {}
  ~WebSocketTransport() override {
    // The write half goes without a close message; the reader stops at its next step.
    auto c = conn_;
    c->stop.fire();
    net::post(c->strand, [c] { c->cancel_io(); });
  }

  net::awaitable<std::expected<void, TransportError>> send(SharedBytes bytes) override {
    auto c = conn_;
    co_return co_await net::co_spawn(c->strand, send_on_strand(c, std::move(bytes)), net::use_awaitable);
  }

  net::awaitable<void> disconnect() override {
    auto c = conn_;
    c->stop.fire();
    co_await net::co_spawn(c->strand, disconnect_on_strand(c), net::use_awaitable);
  }

  BufferHints buffer_hints() const override { return {16384, 16384, 32768}; }

 private:
  std::shared_ptr<Conn<Next>> conn_;
};

template <typename Next>
Connection attach(std::shared_ptr<Conn<Next>> conn) {
  auto events = std::make_shared<EventReceiver::Impl>(conn->strand);
  (void)events->channel.try_send(error_code{}, TransportEvent{Connected{}});
  net::co_spawn(conn->strand, read_loop<Next>(conn, events), net::detached);
  return Connection{std::make_shared<WebSocketTransport<Next>>(conn), EventReceiver(events)};
}

template <typename Stream>
void configure(Stream& s, const std::optional<std::string>& origin) {
  s.binary(true);
  s.auto_fragment(true);
  s.write_buffer_bytes(kOutgoingFrameSize);
  s.read_message_max(kMaxIncomingPayload);
  ws::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(30);
  t.idle_timeout = ws::stream_base::none();
  t.keep_alive_pings = false;
  s.set_option(t);
  s.set_option(ws::stream_base::decorator([origin](ws::request_type& req) {
    req.erase(beast::http::field::user_agent);
    if (origin) req.insert("origin", *origin);
  }));
}

std::expected<tcp::socket, std::string> adopt(net::strand<net::any_io_executor> strand, StreamSocket stream) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(stream.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::unexpected("not a socket");
  tcp::socket sock(strand);
  error_code ec;
  sock.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), stream.fd(), ec);
  if (ec) return std::unexpected(ec.message());
  (void)stream.release();
  return sock;
}

std::string ssl_error_text(const error_code& ec) {
  std::string text = ec.message();
  if (ec.category() == net::error::get_ssl_category()) {
    if (auto* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) text = reason;
  }
  return text;
}

}  // namespace

StreamSocket& StreamSocket::operator=(StreamSocket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

StreamSocket::~StreamSocket() {
  if (fd_ >= 0) ::close(fd_);
}

net::awaitable<std::expected<Connection, UpgradeError>> websocket_over_stream(
    StreamSocket stream, const WebSocketUrl& url, std::string host, std::string host_header,
    const WebSocketConnector& connector, bool tls_wanted, std::optional<std::string> origin) {
  auto strand = net::make_strand(co_await net::this_coro::executor);
  auto sock = adopt(strand, std::move(stream));
  if (!sock) co_return std::unexpected(UpgradeError{UpgradeError::Stage::WebSocket, sock.error()});
  const std::string target = url.target();

  if (const auto* tls = std::get_if<TlsConnector>(&connector); tls && tls_wanted) {
    using Next = net::ssl::stream<tcp::socket>;
    auto conn = std::make_shared<Conn<Next>>(strand, std::move(*sock), tls->config->impl().ctx);
    auto& ssl = conn->stream.next_layer();
    const std::string session_key = host + ":" + (url.port_text ? *url.port_text : std::string());
    if (!tls->config->impl().prepare(ssl.native_handle(), host, session_key))
      co_return std::unexpected(UpgradeError{UpgradeError::Stage::Tls, "invalid DNS name"});
    auto [hec] = co_await ssl.async_handshake(net::ssl::stream_base::client, use_tuple);
    if (hec) co_return std::unexpected(UpgradeError{UpgradeError::Stage::Tls, ssl_error_text(hec)});
    configure(conn->stream, origin);
    auto [wec] = co_await conn->stream.async_handshake(host_header, target, use_tuple);
    if (wec) co_return std::unexpected(UpgradeError{UpgradeError::Stage::WebSocket, wec.message()});
    co_return attach<Next>(std::move(conn));
  }
  using Next = tcp::socket;
  auto conn = std::make_shared<Conn<Next>>(strand, std::move(*sock));
  configure(conn->stream, origin);
  auto [wec] = co_await conn->stream.async_handshake(host_header, target, use_tuple);
  if (wec) co_return std::unexpected(UpgradeError{UpgradeError::Stage::WebSocket, wec.message()});
  co_return attach<Next>(std::move(conn));
}

}  // namespace orvalis::transport
