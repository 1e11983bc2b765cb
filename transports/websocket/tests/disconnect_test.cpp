// disconnect against a peer that never answers a close message and reads nothing until the test lets it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "tests/ws_fixture.h"

namespace orvalis::transport {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using client::DisconnectReason;
using test::bytes_of;
using test::next_event;

struct Frame {
  int opcode;
  std::vector<uint8_t> payload;  // unmasked
};

// A loopback WebSocket peer that answers the opening handshake, then reads nothing until release() and
// never answers a close message. After release() it reads to the end of the stream and parses what came.
class QuietPeer {
 public:
  QuietPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;  // inherited by the accepted socket: the client's writes back up quickly
    (void)::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~QuietPeer() {
    release();
    if (thread_.joinable()) thread_.join();
    if (conn_ >= 0) ::close(conn_);
    if (listener_ >= 0) ::close(listener_);
  }

  void release() {
    if (!released_.exchange(true)) go_.set_value();
  }
  // Bytes the client has written that the peer has not read (0 before the connection is up).
  int unread() const {
    int n = 0;
    const int fd = conn_fd_.load();
    if (fd < 0 || ::ioctl(fd, FIONREAD, &n) != 0) return 0;
    return n;
  }
  // What the client sent after the handshake, once the peer has read to the end of the stream.
  std::vector<Frame> frames() {
    done_.wait();
    return parse(received_);
  }

  uint16_t port = 0;

 private:
  void serve() {
    conn_ = ::accept(listener_, nullptr, nullptr);
    if (conn_ < 0) return;
    std::string request;
    char chunk[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(conn_, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      request.append(chunk, static_cast<size_t>(n));
    }
    const std::string response =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept_for(request) + "\r\n\r\n";
    if (::send(conn_, response.data(), response.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(response.size())) return;
    conn_fd_ = conn_;
    go_.get_future().wait();
    for (;;) {
      const ssize_t n = ::recv(conn_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      received_.insert(received_.end(), chunk, chunk + n);
    }
    (void)::shutdown(conn_, SHUT_WR);  // answers the client's end of the stream, not its close message
    done_promise_.set_value();
  }

  static std::string accept_for(const std::string& request) {
    std::string key;
    const std::string name = "Sec-WebSocket-Key: ";
    if (auto at = request.find(name); at != std::string::npos)
      key = request.substr(at + name.size(), request.find("\r\n", at) - at - name.size());
    key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    EVP_Digest(key.data(), key.size(), digest, &digest_len, EVP_sha1(), nullptr);
    unsigned char text[64];
    const int n = EVP_EncodeBlock(text, digest, static_cast<int>(digest_len));
    return std::string(reinterpret_cast<char*>(text), static_cast<size_t>(n));
  }

  static std::vector<Frame> parse(const std::vector<uint8_t>& b) {
    std::vector<Frame> out;
    size_t at = 0;
    while (b.size() - at >= 2) {
      const int opcode = b[at] & 0x0F;
      uint64_t n = b[at + 1] & 0x7F;
      const bool masked = (b[at + 1] & 0x80) != 0;
      size_t off = at + 2;
      const size_t extra = n == 126 ? 2 : n == 127 ? 8 : 0;
      if (b.size() - off < extra) break;
      if (extra) {
        n = 0;
        for (size_t i = 0; i < extra; ++i) n = (n << 8) | b[off + i];
        off += extra;
      }
      uint8_t mask[4] = {};
      if (masked) {
        if (b.size() - off < 4) break;
        std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(off), 4, mask);
        off += 4;
      }
      if (b.size() - off < n) break;
      Frame f{opcode, std::vector<uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(off),
                                           b.begin() + static_cast<std::ptrdiff_t>(off + n))};
      for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= mask[i % 4];
      out.push_back(std::move(f));
      at = off + n;
    }
    return out;
  }

  int listener_ = -1;
  int conn_ = -1;
  std::atomic<int> conn_fd_{-1};
  std::thread thread_;
  std::atomic<bool> released_{false};
  std::promise<void> go_;
  std::promise<void> done_promise_;
  std::shared_future<void> done_ = done_promise_.get_future().share();
  std::vector<uint8_t> received_;
};

std::shared_ptr<WebSocketTransportFactory> factory_for(uint16_t port) {
  return std::make_shared<WebSocketTransportFactory>(WebSocketTransportFactory::Options{
      "ws://127.0.0.1:" + std::to_string(port) + "/ws/chat", std::nullopt, std::nullopt, nullptr});
}

// A generous safety bound for one step; no step of these tests should come near it.
net::awaitable<bool> within_safety_bound(net::awaitable<void> step) {
  net::steady_timer guard(co_await net::this_coro::executor, std::chrono::seconds(20));
  auto guard_wait = guard.async_wait(net::as_tuple(net::use_awaitable));
  auto r = co_await (std::move(step) || std::move(guard_wait));
  co_return r.index() == 0;
}

// Waits on the event loop until ready() holds, at most the safety bound.
net::awaitable<bool> eventually(std::function<bool()> ready) {
  net::steady_timer tick(co_await net::this_coro::executor);
  for (int i = 0; i < 1000 && !ready(); ++i) {
    tick.expires_after(std::chrono::milliseconds(20));
    co_await tick.async_wait(net::use_awaitable);
  }
  co_return ready();
}

bool is_normal_close(const Frame& f) { return f.opcode == 8 && f.payload == std::vector<uint8_t>{0x03, 0xE8}; }

net::awaitable<void> expect_unknown_then_closed(EventReceiver& events) {
  auto last = co_await next_event(events);
  EXPECT_TRUE(last && std::holds_alternative<Disconnected>(*last));
  if (last && std::holds_alternative<Disconnected>(*last)) {
    EXPECT_EQ(std::get<Disconnected>(*last).reason.kind, DisconnectReason::Kind::Unknown);
  }
  EXPECT_FALSE((co_await events.receive()).has_value());
}

TEST(WebSocketDisconnectTest, ReturnsWithoutAnAnswerFromAPeerThatNeverReads) {
  QuietPeer peer;
  if (HasFailure()) return;
  net::io_context ioc;
  test::run(ioc, [&]() -> net::awaitable<void> {
    auto conn = co_await factory_for(peer.port)->create();
    EXPECT_TRUE(conn.has_value()) << conn.error().text;
    if (!conn) co_return;
    auto first = co_await next_event(conn->events);
    EXPECT_TRUE(first && std::holds_alternative<Connected>(*first));
    EXPECT_TRUE(co_await within_safety_bound(conn->transport->disconnect()));
    co_await expect_unknown_then_closed(conn->events);
    // A second call finds no write side and sends nothing more.
    EXPECT_TRUE(co_await within_safety_bound(conn->transport->disconnect()));
    auto late = co_await conn->transport->send(bytes_of("late"));
    EXPECT_FALSE(late.has_value());
    if (!late) {
      EXPECT_EQ(late.error().text, "Socket is closed");
    }
    peer.release();
  }());
  const auto frames = peer.frames();  // the connection was released: the peer sees the end of the stream
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(is_normal_close(frames[0]));
}

TEST(WebSocketDisconnectTest, BlockedSendDoesNotKeepTheReaderAlive) {
  QuietPeer peer;
  if (HasFailure()) return;
  constexpr size_t kBig = 24u << 20;  // far more than the socket buffers hold
  // Outside the coroutine: the detached tasks may outlive it when a step fails.
  std::optional<std::expected<void, TransportError>> sent;
  bool disconnected = false;
  net::io_context ioc;
  test::run(ioc, [&]() -> net::awaitable<void> {
    auto conn = co_await factory_for(peer.port)->create();
    EXPECT_TRUE(conn.has_value()) << conn.error().text;
    if (!conn) co_return;
    (void)co_await next_event(conn->events);
    auto transport = conn->transport;
    auto ex = co_await net::this_coro::executor;

    auto send_task = [](std::shared_ptr<Transport> t, auto* out) -> net::awaitable<void> {
      auto big = zadazi::base::Bytes::from_vector(std::vector<uint8_t>(kBig, 0x5A));
      auto r = co_await t->send(std::move(big));
      out->emplace(std::move(r));
    };
    auto sending = send_task(transport, &sent);
    net::co_spawn(ex, std::move(sending), net::detached);
    // The send holds the write side once its bytes reach the peer.
    std::function<bool()> reached_peer = [&] { return peer.unread() > 0; };
    const bool blocked = co_await eventually(std::move(reached_peer));
    EXPECT_TRUE(blocked);
    if (!blocked) peer.release();

    auto disconnect_task = [](std::shared_ptr<Transport> t, bool* done) -> net::awaitable<void> {
      co_await t->disconnect();
      *done = true;
    };
    auto disconnecting = disconnect_task(transport, &disconnected);
    net::co_spawn(ex, std::move(disconnecting), net::detached);

    // The reader ends while the send is still stuck on the peer.
    co_await expect_unknown_then_closed(conn->events);
    EXPECT_FALSE(sent.has_value());
    EXPECT_FALSE(disconnected);

    peer.release();
    std::function<bool()> finished = [&] { return disconnected; };
    const bool returned = co_await eventually(std::move(finished));
    EXPECT_TRUE(returned);
    EXPECT_TRUE(sent.has_value() && sent->has_value());
  }());
  // The whole message, then the close message after it.
  const auto frames = peer.frames();
  ASSERT_FALSE(frames.empty());
  size_t data = 0;
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    EXPECT_EQ(frames[i].opcode, i == 0 ? 2 : 0) << "frame " << i;
    data += frames[i].payload.size();
  }
  EXPECT_EQ(data, kBig);
  EXPECT_TRUE(is_normal_close(frames.back()));
}

}  // namespace
}  // namespace orvalis::transport
