// The proxy connector through real proxies on loopback (microsocks, tinyproxy) to a real TLS WebSocket
// server, and the 20-second limit against a proxy that accepts and stays silent.
#include "velmora/proxy/proxy_connector.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tests/ws_fixture.h"
#include "velmora_test/servers/test_pki.h"

namespace velmora::proxy {
namespace {

namespace net = boost::asio;
namespace servers = velmora_test::servers;
using orvalis::transport::test::next_event;
using orvalis::transport::test::run;

constexpr const char* kMicrosocks = "/usr/bin/microsocks";
constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";

std::shared_ptr<const orvalis::transport::TlsConfig> test_roots() {
  return orvalis::transport::build_tls_config_with_roots({servers::test_pki().ca.cert});
}

class ProxyConnectorTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!servers::executable_exists(orvalis::transport::test::kPython)) GTEST_SKIP() << "/usr/bin/python3 is missing";
    const auto& pki = servers::test_pki();
    target_ = orvalis::transport::test::start_script(
        "ws_server.py", {dir_.write("leaf.pem", pki.leaf.cert), dir_.write("leaf.key", pki.leaf.key)});
    ASSERT_TRUE(target_.has_value());
  }

  ProxyConnector::Options options(ProxySettings settings, uint16_t target_port) {
    ProxyConnector::Options o;
    o.settings = std::move(settings);
    o.endpoint = {"wss://127.0.0.1:" + std::to_string(target_port) + "/ws/chat", "https://web.test", "web.test"};
    o.tls_builder = &test_roots;
    return o;
  }

  // Opens a connection, checks Connected and one echo, closes.
  void expect_working(ProxyConnector& connector) {
    net::io_context ioc;
    run(ioc, [&]() -> net::awaitable<void> {
      auto conn = co_await connector.create();
      EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().text);
      if (!conn) co_return;
      auto first = co_await next_event(conn->events);
      EXPECT_TRUE(first && std::holds_alternative<orvalis::transport::Connected>(*first));
      auto msg = orvalis::transport::test::bytes_of("echo:proxied");
      EXPECT_TRUE((co_await conn->transport->send(msg)).has_value());
      auto ev = co_await next_event(conn->events);
      EXPECT_TRUE(ev && std::holds_alternative<orvalis::transport::DataReceived>(*ev));
      co_await conn->transport->disconnect();
    }());
  }

  std::string failure(ProxyConnector& connector) {
    net::io_context ioc;
    auto r = run(ioc, connector.create());
    EXPECT_FALSE(r.has_value());
    return r ? std::string() : r.error().text;
  }

  std::optional<orvalis::transport::test::Server> start_microsocks(std::vector<std::string> auth) {
    const uint16_t port = servers::free_loopback_port();
    std::vector<std::string> argv{kMicrosocks, "-i", "127.0.0.1", "-p", std::to_string(port)};
    argv.insert(argv.end(), auth.begin(), auth.end());
    auto p = servers::ChildProcess::start(argv);
    if (!p || !servers::wait_for_port(port)) return std::nullopt;
    return orvalis::transport::test::Server{std::move(*p), port};
  }

  servers::TempDir dir_;
  std::optional<orvalis::transport::test::Server> target_;
};

TEST_F(ProxyConnectorTest, Socks5WithoutCredentials) {
  if (!servers::executable_exists(kMicrosocks)) GTEST_SKIP() << kMicrosocks << " is missing";
  auto proxy = start_microsocks({});
  ASSERT_TRUE(proxy.has_value());
  const std::string text = "socks5://127.0.0.1:" + std::to_string(proxy->port);
  for (ProxyKind kind : {ProxyKind::Socks5, ProxyKind::Socks5h}) {
    ProxyConnector connector(options({"127.0.0.1", text, std::nullopt, proxy->port, kind}, target_->port));
    expect_working(connector);
  }
  // A target nobody listens on: the proxy reports the refusal.
  ProxyConnector refused(
      options({"127.0.0.1", text, std::nullopt, proxy->port, ProxyKind::Socks5}, servers::free_loopback_port()));
  EXPECT_EQ(failure(refused), "Proxy " + text + ": The host refused the proxy's connection");
}

TEST_F(ProxyConnectorTest, Socks5WithCredentials) {
  if (!servers::executable_exists(kMicrosocks)) GTEST_SKIP() << kMicrosocks << " is missing";
  auto proxy = start_microsocks({"-u", "alice", "-P", "secret"});
  ASSERT_TRUE(proxy.has_value());
  const std::string port = std::to_string(proxy->port);
  ProxyConnector good(options({"127.0.0.1", "socks5://alice:secret@127.0.0.1:" + port,
                               ProxyCredentials{"alice", "secret"}, proxy->port, ProxyKind::Socks5h},
                              target_->port));
  expect_working(good);
  ProxyConnector wrong(options({"127.0.0.1", "socks5://alice:wrong@127.0.0.1:" + port,
                                ProxyCredentials{"alice", "wrong"}, proxy->port, ProxyKind::Socks5h},
                               target_->port));
  EXPECT_EQ(failure(wrong),
            "Proxy socks5://alice:***@127.0.0.1:" + port + ": The proxy rejected the user name or password");
  ProxyConnector none(options(
      {"127.0.0.1", "socks5://127.0.0.1:" + port, std::nullopt, proxy->port, ProxyKind::Socks5h}, target_->port));
  EXPECT_EQ(failure(none), "Proxy socks5://127.0.0.1:" + port + ": The proxy offered no usable sign-in method");
}

TEST_F(ProxyConnectorTest, HttpConnectWithBasicCredentials) {
  if (!servers::executable_exists(kTinyproxy)) GTEST_SKIP() << kTinyproxy << " is missing";
  const uint16_t port = servers::free_loopback_port();
  const std::string conf = dir_.write("tinyproxy.conf", "Port " + std::to_string(port) +
                                                            "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\n"
                                                            "LogLevel Critical\nBasicAuth alice secret\n");
  auto p = servers::ChildProcess::start({kTinyproxy, "-d", "-c", conf}, dir_.path().string() + "/tinyproxy.log");
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(servers::wait_for_port(port)) << "tinyproxy did not start";
  const std::string ps = std::to_string(port);
  ProxyConnector good(options(
      {"127.0.0.1", "http://alice:secret@127.0.0.1:" + ps, ProxyCredentials{"alice", "secret"}, port, ProxyKind::Http},
      target_->port));
  expect_working(good);
  ProxyConnector wrong(options(
      {"127.0.0.1", "http://alice:nope@127.0.0.1:" + ps, ProxyCredentials{"alice", "nope"}, port, ProxyKind::Http},
      target_->port));
  EXPECT_EQ(failure(wrong),
            "Proxy http://alice:***@127.0.0.1:" + ps + ": The proxy rejected the user name or password");
  ProxyConnector refused(options(
      {"127.0.0.1", "http://alice:secret@127.0.0.1:" + ps, ProxyCredentials{"alice", "secret"}, port, ProxyKind::Http},
      servers::free_loopback_port()));
  const std::string text = failure(refused);
  EXPECT_TRUE(text.starts_with("Proxy http://alice:***@127.0.0.1:" + ps + ": The proxy refused the tunnel (")) << text;
}

TEST_F(ProxyConnectorTest, UnreachableProxy) {
  const uint16_t closed = servers::free_loopback_port();
  ProxyConnector connector(
      options({"127.0.0.1", "socks5://127.0.0.1:" + std::to_string(closed), std::nullopt, closed, ProxyKind::Socks5},
              target_->port));
  EXPECT_EQ(failure(connector), "Proxy socks5://127.0.0.1:" + std::to_string(closed) + ": Connection refused");
}

// A proxy that accepts and says nothing: the setup limit ends the attempt. The limit's timer is the
// test's, fired once the proxy holds the connection, so no real 20 seconds pass.
TEST(ProxySetupLimitTest, SilentProxyTimesOut) {
  net::io_context ioc;
  net::ip::tcp::acceptor acceptor(ioc, {net::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = acceptor.local_endpoint().port();
  using Gate = net::experimental::channel<void(boost::system::error_code)>;
  Gate accepted(ioc, 1);
  std::optional<net::ip::tcp::socket> held;
  net::co_spawn(
      ioc,
      [&]() -> net::awaitable<void> {
        auto [ec, s] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
        held.emplace(std::move(s));
        accepted.try_send(ec);
      },
      net::detached);
  std::chrono::nanoseconds asked{0};
  ProxyConnector::Options o;
  o.settings = {"127.0.0.1", "socks5://alice:secret@127.0.0.1:" + std::to_string(port),
                ProxyCredentials{"alice", "secret"}, port, ProxyKind::Socks5h};
  o.endpoint = {"wss://chat.test/ws/chat", "https://web.test", "chat.test"};
  o.setup_timer = [&](std::chrono::nanoseconds d) -> net::awaitable<void> {
    asked = d;
    auto [ec] = co_await accepted.async_receive(net::as_tuple(net::use_awaitable));
    (void)ec;
  };
  ProxyConnector connector(std::move(o));
  auto r = run(ioc, connector.create());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "The proxy socks5://alice:***@127.0.0.1:" + std::to_string(port) + " did not answer");
  EXPECT_EQ(asked, std::chrono::seconds(20));
  ASSERT_TRUE(held.has_value());
  // The connector closed its side when the limit passed.
  char buf[64];
  boost::system::error_code ec;
  size_t greeting = 0;
  while (!ec && greeting < 64) greeting += held->read_some(net::buffer(buf), ec);
  EXPECT_EQ(greeting, 4u);  // the SOCKS5 greeting offering both methods, then the end
  EXPECT_EQ(ec, net::error::eof);
}

}  // namespace
}  // namespace velmora::proxy
