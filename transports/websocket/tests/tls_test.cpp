// TLS against real servers with a throw-away CA: a WebSocket server over TLS, and openssl s_server
// presenting certificates that must be refused.
#include <gtest/gtest.h>

#include "tests/ws_fixture.h"
#include "velmora_test/servers/test_pki.h"

namespace orvalis::transport {
namespace {

namespace net = boost::asio;
namespace servers = velmora_test::servers;
using test::next_event;

constexpr const char* kOpenssl = "/usr/bin/openssl";

std::optional<test::Server> start_s_server(const servers::TempDir& dir, const servers::PemPair& cert,
                                           std::vector<std::string> extra = {}) {
  const uint16_t port = servers::free_loopback_port();
  std::vector<std::string> argv{kOpenssl,   "s_server",
                                "-accept",  "127.0.0.1:" + std::to_string(port),
                                "-cert",    dir.write("cert-" + std::to_string(port) + ".pem", cert.cert),
                                "-key",     dir.write("key-" + std::to_string(port) + ".pem", cert.key),
                                "-naccept", "4",
                                "-quiet"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto p = servers::ChildProcess::start(argv);
  EXPECT_TRUE(p.has_value());
  if (!p) return std::nullopt;
  EXPECT_TRUE(servers::wait_for_port(port));
  return test::Server{std::move(*p), port};
}

std::shared_ptr<const TlsConfig> test_config() { return build_tls_config_with_roots({servers::test_pki().ca.cert}); }

net::awaitable<std::expected<Connection, TransportError>> dial(const std::string& host, uint16_t port,
                                                               std::shared_ptr<const TlsConfig> config) {
  WebSocketTransportFactory factory({"wss://" + host + ":" + std::to_string(port) + "/ws/chat", std::nullopt,
                                     TlsConnector{std::move(config)}, nullptr});
  co_return co_await factory.create();
}

TEST(TlsTest, WebSocketOverTlsWithTrustedTestRoot) {
  if (!servers::executable_exists(test::kPython)) GTEST_SKIP() << "/usr/bin/python3 is missing";
  servers::TempDir dir;
  const auto& pki = servers::test_pki();
  auto server =
      test::start_script("ws_server.py", {dir.write("leaf.pem", pki.leaf.cert), dir.write("leaf.key", pki.leaf.key)});
  ASSERT_TRUE(server.has_value());
  auto config = test_config();
  net::io_context ioc;
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    test::run(ioc, [&]() -> net::awaitable<void> {
      auto conn = co_await dial(host, server->port, config);
      EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().text);
      if (!conn) co_return;
      (void)co_await next_event(conn->events);
      (void)co_await conn->transport->send(test::bytes_of("echo:tls"));
      auto ev = co_await next_event(conn->events);
      EXPECT_TRUE(ev && std::holds_alternative<DataReceived>(*ev));
      co_await conn->transport->disconnect();
      (void)co_await next_event(conn->events);
    }());
  }
  // The session of the first connection is kept for resumption.
  EXPECT_GE(config->cached_sessions(), 1u);
}

TEST(TlsTest, RefusedCertificates) {
  if (!servers::executable_exists(kOpenssl)) GTEST_SKIP() << "/usr/bin/openssl is missing";
  servers::TempDir dir;
  const auto& pki = servers::test_pki();
  struct Case {
    const char* name;
    const servers::PemPair* cert;
    bool builtin_roots;
  } cases[] = {
      {"wrong host name", &pki.wrong_name, false},
      {"expired", &pki.expired, false},
      {"untrusted root", &pki.untrusted, false},
      {"test root not in the built-in set", &pki.leaf, true},
  };
  net::io_context ioc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = start_s_server(dir, *c.cert);
    ASSERT_TRUE(server.has_value());
    auto config = c.builtin_roots ? build_default_tls_config() : test_config();
    auto r = test::run(ioc, dial("localhost", server->port, config));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "WebSocket connect failed: certificate verify failed");
  }
}

TEST(TlsTest, OldProtocolVersionsAreRefused) {
  if (!servers::executable_exists(kOpenssl)) GTEST_SKIP() << "/usr/bin/openssl is missing";
  servers::TempDir dir;
  auto server = start_s_server(dir, servers::test_pki().leaf, {"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"});
  ASSERT_TRUE(server.has_value());
  net::io_context ioc;
  auto r = test::run(ioc, dial("localhost", server->port, test_config()));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("WebSocket connect failed: ")) << r.error().text;
}

TEST(TlsTest, HostThatIsNoServerName) {
  net::io_context ioc;
  auto r = test::run(ioc, dial("bad_host!", 1, test_config()));
  ASSERT_FALSE(r.has_value());
}

}  // namespace
}  // namespace orvalis::transport
