#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/connect_in_order.h"
#include "orvalis/transport/websocket.h"
#include "tests/async_test.h"
#include "velmora_test/servers/process.h"

namespace orvalis::transport {
namespace {

namespace net = boost::asio;
using velmora_test::servers::ChildProcess;

// Records what it was asked for; connects to a loopback port when one is set, fails otherwise.
class RecordingDialer final : public StreamDialer {
 public:
  explicit RecordingDialer(uint16_t real_port = 0) : real_port_(real_port) {}
  net::awaitable<std::expected<StreamSocket, TransportError>> dial(std::string host, uint16_t port) override {
    calls.emplace_back(host, port);
    if (real_port_ == 0) co_return std::unexpected(TransportError{"refused by test", {}});
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(real_port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      co_return std::unexpected(TransportError{"connect failed", {}});
    }
    co_return StreamSocket(fd);
  }
  std::vector<std::pair<std::string, uint16_t>> calls;

 private:
  uint16_t real_port_;
};

struct DialCase {
  const char* url;
  const char* error;  // expected error text
  const char* host;   // expected dialer host when the dialer is reached
  uint16_t port;
};

TEST(WebSocketDialTest, HostPortAndSchemeRulesWithDialer) {
  const DialCase cases[] = {
      {"wss://[::1]:8443/ws/chat", "Stream dial failed", "::1", 8443},
      {"ws://chat.example/ws/chat", "Stream dial failed", "chat.example", 80},
      {"wss://chat.example/ws/chat", "Stream dial failed", "chat.example", 443},
      {"wss://user:pw@chat.example:444/ws/chat", "Stream dial failed", "chat.example", 444},
      {"wss://chat.example:0/", "Stream dial failed", "chat.example", 0},
      {"wss://chat.example:/ws/chat", "Invalid URL port", nullptr, 0},
      {"wss://chat.example:65536/ws/chat", "Invalid URL port", nullptr, 0},
      {"wss://chat.example:44a/ws/chat", "Invalid URL port", nullptr, 0},
      {"https://chat.example:443/ws/chat", "unsupported or no URI scheme used", nullptr, 0},
      {"https://chat.example:x/ws/chat", "unsupported or no URI scheme used", nullptr, 0},
      {"wss:/no-authority", "client DNS lookup failed", nullptr, 0},
      {"wss://[]/", "client DNS lookup failed", nullptr, 0},
      {"", "Failed to parse URL", nullptr, 0},
  };
  net::io_context ioc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto dialer = std::make_shared<RecordingDialer>();
    WebSocketTransportFactory factory({c.url, std::nullopt, std::nullopt, dialer});
    auto r = test::run(ioc, factory.create());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, c.error);
    if (c.host) {
      ASSERT_EQ(dialer->calls.size(), 1u);
      EXPECT_EQ(dialer->calls[0].first, c.host);
      EXPECT_EQ(dialer->calls[0].second, c.port);
      EXPECT_EQ(r.error().cause, "refused by test");
    } else {
      EXPECT_TRUE(dialer->calls.empty());
    }
  }
}

TEST(WebSocketDialTest, OriginMustBeAValidHeaderValue) {
  net::io_context ioc;
  auto dialer = std::make_shared<RecordingDialer>();
  WebSocketTransportFactory bad({"wss://chat.example/ws/chat", std::string("a\nb"), std::nullopt, dialer});
  auto r = test::run(ioc, bad.create());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "Invalid Origin a\nb: failed to parse header value");
  EXPECT_TRUE(dialer->calls.empty());
  WebSocketTransportFactory tab({"wss://chat.example/ws/chat", std::string("a\tb"), std::nullopt, dialer});
  auto t = test::run(ioc, tab.create());
  EXPECT_EQ(t.error().text, "Stream dial failed");  // the TAB passes the check
}

TEST(WebSocketDialTest, DefaultTlsConfigurationIsBuiltOnceEvenForWs) {
  net::io_context ioc;
  auto dialer = std::make_shared<RecordingDialer>();
  WebSocketTransportFactory factory({"ws://chat.example/ws/chat", std::nullopt, std::nullopt, dialer});
  EXPECT_FALSE(factory.default_tls_slot().filled());
  (void)test::run(ioc, factory.create());
  (void)test::run(ioc, factory.create());
  EXPECT_EQ(factory.default_tls_slot().builds(), 1u);
  EXPECT_EQ(dialer->calls.size(), 2u);
}

TEST(WebSocketDialTest, BuiltinRootsAreLoaded) {
  auto config = build_default_tls_config();
  EXPECT_EQ(config->trust_anchor_count(), builtin_trust_anchor_count());
  EXPECT_GE(builtin_trust_anchor_count(), 100u);
}

TEST(WebSocketDialTest, UnresolvableHostWithoutDialer) {
  net::io_context ioc;
  WebSocketTransportFactory factory({"ws://no-such-host.invalid/ws/chat", std::nullopt, std::nullopt, nullptr});
  auto r = test::run(ioc, factory.create());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "WebSocket connect failed: client DNS lookup failed");
  WebSocketTransportFactory ftp({"ftp://localhost/x", std::nullopt, std::nullopt, nullptr});
  EXPECT_EQ(test::run(ioc, ftp.create()).error().text, "WebSocket connect failed: unsupported or no URI scheme used");
}

// A host name often resolves to an address that cannot be reached (an IPv6 address on a machine without
// IPv6 routing, or ::1 where the server listens on 127.0.0.1 only) before one that can.
TEST(WebSocketDialTest, ResolvedAddressesAreTriedInOrder) {
  using tcp = net::ip::tcp;
  net::io_context ioc;
  tcp::acceptor listener(ioc, {net::ip::make_address("127.0.0.1"), 0});
  const uint16_t open_port = listener.local_endpoint().port();
  const uint16_t closed_port = velmora_test::servers::free_loopback_port();
  const tcp::endpoint refused{net::ip::make_address("127.0.0.1"), closed_port};
  const tcp::endpoint v6{net::ip::make_address("::1"), open_port};  // refused, or unreachable without IPv6
  const tcp::endpoint open{net::ip::make_address("127.0.0.1"), open_port};
  struct Case {
    const char* name;
    std::vector<tcp::endpoint> endpoints;
    bool connects;
  } cases[] = {
      {"only the reachable one", {open}, true},
      {"refused, then reachable", {refused, open}, true},
      {"IPv6 loopback, refused, then reachable", {v6, refused, open}, true},
      {"nothing reachable", {refused, refused}, false},
      {"no address at all", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket sock(ioc);
    auto ec = test::run(ioc, transport_internal::connect_in_order(sock, c.endpoints));
    EXPECT_EQ(!ec, c.connects) << ec.message();
    EXPECT_EQ(sock.is_open(), c.connects);
    if (c.connects) {
      EXPECT_EQ(sock.remote_endpoint().port(), open_port);
    }
  }
}

}  // namespace
}  // namespace orvalis::transport
