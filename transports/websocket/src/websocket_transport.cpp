// The WebSocket transport over Beast: one strand per connection carries every operation on the stream;
// the reader task and the callers of send/disconnect meet only through the stream's strand, a FIFO lock
// around the write side, a stop signal and the event channel.
#include <fmt/format.h>
#include <platform/log/log.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <random>
#include <type_traits>

#include "internal/byte_stream.h"
#include "orvalis/transport/websocket.h"

namespace orvalis::transport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using client::DisconnectReason;
using namespace net::experimental::awaitable_operators;

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

constexpr std::string_view kLogTarget = "orvalis_async_transport";

using SignalChannel = net::experimental::concurrent_channel<void(error_code)>;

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

using transport_internal::ErasedStream;
using transport_internal::LowerStream;

// One connection; its WebSocket runs over the erased stream, so the code below is compiled once for plain
// and TLS connections alike.
struct Conn final : ConnBase {
  Conn(net::strand<net::any_io_executor> s, std::unique_ptr<LowerStream> bytes)
      : strand(s), stream(std::move(bytes)), stop(s), read_wake(s, net::steady_timer::time_point::max()) {}

  net::strand<net::any_io_executor> strand;
  ws::stream<ErasedStream> stream;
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

  // The read half: one message read runs on its own, so the reader can stop without waiting for it and
  // the close message can still go out once the read has been put down. Touched only on the strand.
  beast::flat_buffer read_buffer;
  bool read_pending = false;
  std::optional<std::pair<error_code, std::size_t>> read_result;
  net::steady_timer read_wake;  // cancelled whenever a read completes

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
  tcp::socket& socket() { return stream.next_layer().bytes().socket(); }
  void cancel_io() {
    error_code ignored;
    socket().cancel(ignored);
  }
  void close_socket() {
    error_code ignored;
    socket().close(ignored);
  }

  static void start_read(const std::shared_ptr<Conn>& self) {
    if (self->read_pending || self->read_result) return;
    self->read_pending = true;
    self->stream.async_read(self->read_buffer, [self](error_code ec, std::size_t n) {
      self->read_pending = false;
      self->read_result.emplace(ec, n);
      self->read_wake.cancel();
    });
  }

  // Puts down a read still in flight. A cancel can land between two steps of the read and miss, so it is
  // repeated until the read has completed.
  net::awaitable<void> end_read() {
    while (read_pending) {
      cancel_io();
      net::steady_timer retry(strand, std::chrono::milliseconds(20));
      auto woken = co_await (read_wake.async_wait(use_tuple) || retry.async_wait(use_tuple));
      (void)woken;
    }
  }
};

net::awaitable<void> read_loop(std::shared_ptr<Conn> c, EventSender events) {
  DisconnectReason reason;
  auto& buffer = c->read_buffer;
  for (;;) {
    if (c->stop.stopped()) break;
    Conn::start_read(c);
    if (!c->read_result) {
      auto woken = co_await (c->read_wake.async_wait(use_tuple) || c->stop.wait());
      (void)woken;
    }
    if (c->stop.stopped()) break;  // a pending stop wins over pending data
    if (!c->read_result) continue;
    const auto [ec, n] = *std::exchange(c->read_result, std::nullopt);
    if (ec) {
      if (ec == ws::error::closed) {
        const auto& cr = c->stream.reason();
        const uint16_t code = cr.code == ws::close_code::none ? uint16_t{1005} : static_cast<uint16_t>(cr.code);
        reason = DisconnectReason::server_close(code, std::string(cr.reason.c_str(), cr.reason.size()));
        platform::log::debug(kLogTarget, "Received close frame: {}", reason.display());
      } else if ((ec == net::error::eof || ec == net::ssl::error::stream_truncated) && c->stream.is_message_done()) {
        reason = DisconnectReason::stream_ended();
        platform::log::debug(kLogTarget, "WebSocket stream ended");
      } else {
        // An end inside a message is a broken stream, not a clean end.
        const bool cut = ec == net::error::eof || ec == net::ssl::error::stream_truncated;
        reason = DisconnectReason::read_error(cut ? "connection closed in the middle of a frame" : ec.message());
        platform::log::warn(kLogTarget, "WebSocket read error: {}", reason.reason);
      }
      break;
    }
    if (c->stream.got_text()) {
      buffer.consume(buffer.size());
      continue;
    }
    platform::log::debug(kLogTarget, "<-- Received WebSocket data: {} bytes", n);
    // The payload gets a block of exactly its size that nothing else holds, so the frame reader may adopt
    // it without copying again.
    zadazi::base::BytesMut payload(n);
    net::buffer_copy(net::buffer(payload.spare().data(), n), buffer.data());
    payload.commit(n);
    buffer.consume(buffer.size());
    TransportEvent event = DataReceived{payload.freeze()};
    auto queued = events.try_send(std::move(event));
    if (queued) continue;
    if (c->stop.stopped()) break;
    if (queued.error() == zadazi::runtime::RuntimeError::ChannelFull) {
      // A full queue holds the reader here, so the socket is not read until the receiver makes room.
      auto sent = co_await (events.send(std::move(event)) || c->stop.wait());
      if (sent.index() == 1) break;
      if (std::get<0>(sent)) continue;
    }
    // The receiving side is gone: nobody will read a Disconnected either.
    platform::log::warn(kLogTarget, "Event receiver dropped");
    co_return;
  }
  // Named, not a temporary inside the co_await: g++ 12 mishandles such temporaries' destructors.
  TransportEvent last = Disconnected{std::move(reason)};
  auto sent = co_await events.send(std::move(last));
  (void)sent;
}

// A masked client close frame with code 1000 (normal closure) and no reason.
std::array<uint8_t, 8> normal_close_frame() {
  std::random_device rd;
  const uint32_t mask = rd();
  std::array<uint8_t, 8> f{0x88, 0x82};
  for (int i = 0; i < 4; ++i) f[2 + i] = static_cast<uint8_t>(mask >> (8 * i));
  f[6] = static_cast<uint8_t>(0x03 ^ f[2]);
  f[7] = static_cast<uint8_t>(0xE8 ^ f[3]);
  return f;
}

// Plain functions rather than capturing lambdas: the parameters live in the coroutine frame.
net::awaitable<std::expected<void, TransportError>> send_on_strand(std::shared_ptr<Conn> c, zadazi::base::Bytes bytes) {
  if (!co_await c->lock()) co_return std::unexpected(TransportError{"Socket is closed", {}});
  std::expected<void, TransportError> result;
  if (!c->write_half) {
    result = std::unexpected(TransportError{"Socket is closed", {}});
  } else {
    platform::log::debug(kLogTarget, "--> Sending {} bytes", bytes.size());
    auto [ec, n] = co_await c->stream.async_write(net::buffer(bytes.data(), bytes.size()), use_tuple);
    (void)n;
    if (ec)
      result = std::unexpected(TransportError{fmt::format("WebSocket send error: {}", ec.message()), ec.message()});
  }
  c->unlock();
  co_return result;
}

// After the close message the socket is drained in the background until the peer closes (or for a short
// while): closing it at once with the peer's answer unread would reset the connection, and a reset can
// make the peer discard the close message before reading it. Nobody waits for this.
constexpr auto kCloseLinger = std::chrono::seconds(5);

net::awaitable<void> linger(std::shared_ptr<Conn> c) {
  net::steady_timer limit(c->strand, kCloseLinger);
  std::array<char, 4096> scratch;
  auto& sock = c->socket();
  for (;;) {
    auto reading = sock.async_read_some(net::buffer(scratch), use_tuple);
    auto waiting = limit.async_wait(use_tuple);
    auto r = co_await (std::move(reading) || std::move(waiting));
    if (r.index() != 0 || std::get<0>(std::get<0>(r))) break;
  }
  c->close_socket();
}

net::awaitable<void> disconnect_on_strand(std::shared_ptr<Conn> c) {
  const bool got = co_await c->lock();
  const bool had = got && std::exchange(c->write_half, false);
  if (had) {
    // The close message is sent and flushed, not negotiated: the reader has already been told to stop,
    // so no answer would be read, and a peer that never answers must not hold the caller. The read in
    // flight is put down first, since it may itself write (a pong) on the stream.
    co_await c->end_read();
    const auto frame = normal_close_frame();
    auto [ec, n] = co_await net::async_write(c->stream.next_layer(), net::buffer(frame), use_tuple);
    (void)ec;
    (void)n;
    error_code ignored;
    c->socket().shutdown(tcp::socket::shutdown_send, ignored);
    auto lingering = linger(c);
    net::co_spawn(c->strand, std::move(lingering), net::detached);
  }
  if (got) c->unlock();
}

// Runs `work` on the connection's strand and passes the caller's cancellation on to it. Asio's own
// forwarding (co_spawn with the caller's slot) can emit into the spawned coroutine's signal after that
// coroutine has completed and freed it, when the caller is cancelled from its own strand at the moment
// the work ends. Here the emit itself runs on the connection's strand and only while the work is running.
struct StrandCancel {
  net::cancellation_signal signal;
  bool done = false;  // touched only on the connection's strand
};

template <typename T>
net::awaitable<T> marked_done(net::awaitable<T> work, std::shared_ptr<StrandCancel> cancel) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    cancel->done = true;
  } else {
    T out = co_await std::move(work);
    cancel->done = true;
    co_return out;
  }
}

template <typename T>
net::awaitable<T> on_strand(net::strand<net::any_io_executor> strand, net::awaitable<T> work) {
  auto cancel = std::make_shared<StrandCancel>();
  auto state = co_await net::this_coro::cancellation_state;
  if (auto slot = state.slot(); slot.is_connected()) {
    slot.assign([strand, cancel](net::cancellation_type type) {
      net::post(strand, [cancel, type] {
        if (!cancel->done) cancel->signal.emit(type);
      });
    });
  }
  co_return co_await net::co_spawn(strand, marked_done(std::move(work), cancel),
                                   net::bind_cancellation_slot(cancel->signal.slot(), net::use_awaitable));
}

class WebSocketTransport final : public Transport {
 public:
  explicit WebSocketTransport(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  ~WebSocketTransport() override {
    // The write half goes without a close message; the reader stops at its next step.
    auto c = conn_;
    c->stop.fire();
    net::post(c->strand, [c] {
      if (c->write_half) c->close_socket();  // after a disconnect the socket closes once drained
    });
  }

  net::awaitable<std::expected<void, TransportError>> send(zadazi::base::Bytes bytes) override {
    auto c = conn_;
    co_return co_await on_strand(c->strand, send_on_strand(c, std::move(bytes)));
  }

  net::awaitable<void> disconnect() override {
    auto c = conn_;
    c->stop.fire();
    co_await on_strand(c->strand, disconnect_on_strand(c));
  }

  BufferHints buffer_hints() const override { return {16384, 16384, 32768}; }

 private:
  std::shared_ptr<Conn> conn_;
};

Connection attach(std::shared_ptr<Conn> conn) {
  auto [sender, receiver] = make_event_channel();
  (void)sender.try_send(TransportEvent{Connected{}});
  net::co_spawn(conn->strand, read_loop(conn, std::move(sender)), net::detached);
  return Connection{std::make_shared<WebSocketTransport>(conn), std::move(receiver)};
}

void configure(ws::stream<ErasedStream>& s, const std::optional<std::string>& origin) {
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

  std::unique_ptr<LowerStream> bytes;
  if (const auto* tls = std::get_if<TlsConnector>(&connector); tls && tls_wanted) {
    const std::string session_key = host + ":" + (url.port_text ? *url.port_text : std::string());
    auto securing = transport_internal::make_tls_stream(std::move(*sock), *tls, host, session_key);
    auto secured = co_await std::move(securing);
    if (!secured) co_return std::unexpected(std::move(secured.error()));
    bytes = std::move(*secured);
  } else {
    bytes = transport_internal::make_plain_stream(std::move(*sock));
  }
  auto conn = std::make_shared<Conn>(strand, std::move(bytes));
  configure(conn->stream, origin);
  auto [wec] = co_await conn->stream.async_handshake(host_header, target, use_tuple);
  if (wec) co_return std::unexpected(UpgradeError{UpgradeError::Stage::WebSocket, wec.message()});
  co_return attach(std::move(conn));
}

}  // namespace orvalis::transport
