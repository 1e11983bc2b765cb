// The tunnel handshakes against scripted proxies on loopback: exact bytes sent, every reply case.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "internal/handshakes.h"
#include "tests/async_test.h"

namespace velmora::proxy {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Bytes = std::vector<uint8_t>;

struct Step {
  size_t read;  // bytes the proxy reads (and records) before answering
  Bytes write;  // its answer
};

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Outcome {
  std::expected<void, std::string> result;
  Bytes received;  // what the proxy read
  Bytes after;     // what the client could still read after the handshake
};

net::awaitable<void> scripted_proxy(tcp::acceptor& acceptor, std::vector<Step> steps, Bytes* received) {
  auto [aec, peer] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
  if (aec) co_return;
  for (const auto& step : steps) {
    Bytes in(step.read);
    auto [rec, n] = co_await net::async_read(peer, net::buffer(in), net::as_tuple(net::use_awaitable));
    in.resize(n);
    received->insert(received->end(), in.begin(), in.end());
    if (rec) co_return;
    if (!step.write.empty()) {
      auto [wec, m] = co_await net::async_write(peer, net::buffer(step.write), net::as_tuple(net::use_awaitable));
      (void)m;
      if (wec) co_return;
    }
  }
  peer.shutdown(tcp::socket::shutdown_send);
  Bytes rest(64);
  (void)co_await peer.async_read_some(net::buffer(rest), net::as_tuple(net::use_awaitable));
}

Outcome run_handshake(const ProxySettings& settings, const std::string& host, std::vector<Step> steps) {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  Outcome out;
  net::co_spawn(ioc, scripted_proxy(acceptor, std::move(steps), &out.received), net::detached);
  out.result = orvalis::transport::test::run(ioc, [&]() -> net::awaitable<std::expected<void, std::string>> {
    tcp::socket s(ioc);
    co_await s.async_connect(acceptor.local_endpoint(), net::use_awaitable);
    std::expected<void, std::string> r;
    if (settings.kind == ProxyKind::Http) {
      r = co_await proxy_internal::http_connect_handshake(s, settings, host, 443);
    } else {
      r = co_await proxy_internal::socks5_handshake(s, settings, host, 443);
    }
    if (r) {
      Bytes rest(64);
      auto [ec, n] = co_await net::async_read(s, net::buffer(rest), net::as_tuple(net::use_awaitable));
      (void)ec;
      out.after.assign(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(n));
    }
    co_return r;
  }());
  return out;
}

ProxySettings socks(ProxyKind kind, std::optional<ProxyCredentials> cred = std::nullopt) {
  return {"127.0.0.1", "socks5://127.0.0.1:1080", std::move(cred), 1080, kind};
}

const Bytes kOk = {0x05, 0x00, 0x00, 0x01, 10, 0, 0, 1, 0x04, 0x38};
const Bytes kRequestH = cat({{0x05, 0x01, 0x00, 0x03, 9}, bytes("chat.test"), {0x01, 0xBB}});

TEST(Socks5Test, ExactBytesAndOutcomes) {
  const ProxyCredentials alice{"alice", "secret"};
  const std::string long255(255, 'u');
  const std::string long256(256, 'u');
  struct Case {
    const char* name;
    ProxySettings settings;
    std::string host;
    std::vector<Step> steps;
    Bytes expect_sent;
    std::optional<std::string> error;
    Bytes expect_after;
  } cases[] = {
      {"no credentials",
       socks(ProxyKind::Socks5h),
       "chat.test",
       {{3, {0x05, 0x00}}, {kRequestH.size(), cat({kOk, bytes("T")})}},
       cat({{0x05, 0x01, 0x00}, kRequestH}),
       std::nullopt,
       bytes("T")},
      {"credentials offered, method 0 chosen",
       socks(ProxyKind::Socks5h, alice),
       "chat.test",
       {{4, {0x05, 0x00}}, {kRequestH.size(), kOk}},
       cat({{0x05, 0x02, 0x00, 0x02}, kRequestH}),
       std::nullopt,
       {}},
      {"user and password",
       socks(ProxyKind::Socks5h, alice),
       "chat.test",
       {{4, {0x05, 0x02}}, {14, {0x01, 0x00}}, {kRequestH.size(), kOk}},
       cat({{0x05, 0x02, 0x00, 0x02, 0x01, 5}, bytes("alice"), {6}, bytes("secret"), kRequestH}),
       std::nullopt,
       {}},
      {"255-byte user",
       socks(ProxyKind::Socks5h, ProxyCredentials{long255, "p"}),
       "chat.test",
       {{4, {0x05, 0x02}}, {259, {0x01, 0x00}}, {kRequestH.size(), kOk}},
       {},
       std::nullopt,
       {}},
      {"256-byte user, method 2",
       socks(ProxyKind::Socks5h, ProxyCredentials{long256, "p"}),
       "chat.test",
       {{4, {0x05, 0x02}}},
       {},
       "The proxy user name or password is too long",
       {}},
      {"256-byte user, method 0",
       socks(ProxyKind::Socks5h, ProxyCredentials{long256, "p"}),
       "chat.test",
       {{4, {0x05, 0x00}}, {kRequestH.size(), kOk}},
       {},
       std::nullopt,
       {}},
      {"credentials needed",
       socks(ProxyKind::Socks5h),
       "chat.test",
       {{3, {0x05, 0x02}}},
       {},
       "The proxy needs a user name and password",
       {}},
      {"no usable method",
       socks(ProxyKind::Socks5h),
       "chat.test",
       {{3, {0x05, 0xFF}}},
       {},
       "The proxy offered no usable sign-in method",
       {}},
      {"not socks5",
       socks(ProxyKind::Socks5h),
       "chat.test",
       {{3, {0x04, 0x00}}},
       {},
       "The proxy did not answer as a SOCKS5 proxy",
       {}},
      {"bad credentials",
       socks(ProxyKind::Socks5h, alice),
       "chat.test",
       {{4, {0x05, 0x02}}, {14, {0x01, 0x01}}},
       {},
       "The proxy rejected the user name or password",
       {}},
      {"early end", socks(ProxyKind::Socks5h), "chat.test", {{3, {0x05}}}, {}, "early eof", {}},
      {"IPv4 request",
       socks(ProxyKind::Socks5),
       "127.0.0.1",
       {{3, {0x05, 0x00}}, {10, kOk}},
       {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0x01, 0xBB},
       std::nullopt,
       {}},
      {"name length 0 bound address",
       socks(ProxyKind::Socks5h),
       "chat.test",
       {{3, {0x05, 0x00}}, {kRequestH.size(), {0x05, 0x00, 0x00, 0x03, 0x00, 0x01, 0xBB, 'X'}}},
       {},
       std::nullopt,
       bytes("X")},
      {"IPv6 bound address",
       socks(ProxyKind::Socks5h),
       "chat.test",
       {{3, {0x05, 0x00}}, {kRequestH.size(), cat({{0x05, 0x00, 0x00, 0x04}, Bytes(18, 0), bytes("Y")})}},
       {},
       std::nullopt,
       bytes("Y")},
      {"unknown address type",
       socks(ProxyKind::Socks5h),
       "chat.test",
       {{3, {0x05, 0x00}}, {kRequestH.size(), {0x05, 0x00, 0x00, 0x05}}},
       {},
       "The proxy sent an unknown address type",
       {}},
      {"host too long",
       socks(ProxyKind::Socks5h),
       std::string(256, 'h'),
       {{3, {0x05, 0x00}}},
       {},
       "The host name is too long for SOCKS5",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run_handshake(c.settings, c.host, c.steps);
    if (c.error) {
      ASSERT_FALSE(out.result.has_value());
      EXPECT_EQ(out.result.error(), *c.error);
    } else {
      EXPECT_TRUE(out.result.has_value()) << out.result.error();
      EXPECT_EQ(out.after, c.expect_after);
    }
    if (!c.expect_sent.empty()) {
      EXPECT_EQ(out.received, c.expect_sent);
    }
  }
}

TEST(Socks5Test, ReplyCodes) {
  const char* texts[] = {nullptr,
                         "The proxy failed",
                         "The proxy does not allow this connection",
                         "The proxy cannot reach the network",
                         "The proxy cannot reach the host",
                         "The host refused the proxy's connection",
                         "The proxy connection timed out",
                         "The proxy refused the connection",
                         "The proxy refused the connection"};
  for (uint8_t code = 1; code <= 8; ++code) {
    auto out = run_handshake(socks(ProxyKind::Socks5h), "chat.test",
                             {{3, {0x05, 0x00}}, {kRequestH.size(), {0x05, code == 8 ? uint8_t{0xFF} : code, 0, 1}}});
    ASSERT_FALSE(out.result.has_value()) << int(code);
    EXPECT_EQ(out.result.error(), texts[code]) << int(code);
  }
}

ProxySettings http(std::optional<ProxyCredentials> cred = std::nullopt) {
  return {"127.0.0.1", "http://127.0.0.1:3128", std::move(cred), 3128, ProxyKind::Http};
}

TEST(HttpConnectTest, RequestAndStatusLines) {
  const std::string plain = "CONNECT chat.test:443 HTTP/1.1\r\nHost: chat.test:443\r\n\r\n";
  const std::string with_auth =
      "CONNECT chat.test:443 HTTP/1.1\r\nHost: chat.test:443\r\nProxy-Authorization: Basic YWxpY2U6\r\n\r\n";
  std::string exact(8192 - 4, 'h');
  exact.replace(0, 15, "HTTP/1.1 200 OK");
  exact[15] = '\r';
  exact[16] = '\n';
  exact += "\r\n\r\n";
  struct Case {
    const char* name;
    ProxySettings settings;
    std::string host;
    std::string request;
    std::string reply;
    std::optional<std::string> error;
    Bytes after;
  } cases[] = {
      {"established", http(), "chat.test", plain, "HTTP/1.1 200 Connection established\r\n\r\nTLS", std::nullopt,
       bytes("TLS")},
      {"empty password",
       http(ProxyCredentials{"alice", ""}),
       "chat.test",
       with_auth,
       "HTTP/1.1 200 OK\r\n\r\n",
       std::nullopt,
       {}},
      {"version 1.0", http(), "chat.test", plain, "HTTP/1.0 200 OK\r\n\r\n", std::nullopt, {}},
      {"status 299", http(), "chat.test", plain, "HTTP/1.1 299 Fine\r\n\r\n", std::nullopt, {}},
      {"plus sign", http(), "chat.test", plain, "HTTP/1.1 +200 Fine\r\n\r\n", std::nullopt, {}},
      {"407",
       http(),
       "chat.test",
       plain,
       "HTTP/1.1 407 Auth\r\n\r\n",
       "The proxy rejected the user name or password",
       {}},
      {"401 as sent by tinyproxy",
       http(),
       "chat.test",
       plain,
       "HTTP/1.1 401 Unauthorized\r\n\r\n",
       "The proxy rejected the user name or password",
       {}},
      {"403", http(), "chat.test", plain, "HTTP/1.1 403 Forbidden\r\n\r\n", "The proxy refused the tunnel (403)", {}},
      {"one word", http(), "chat.test", plain, "HTTP/1.1\r\n\r\n", "The proxy did not answer as an HTTP proxy", {}},
      {"not a number",
       http(),
       "chat.test",
       plain,
       "HTTP/1.1 OK\r\n\r\n",
       "The proxy did not answer as an HTTP proxy",
       {}},
      {"8192-byte head", http(), "chat.test", plain, exact, std::nullopt, {}},
      {"oversized head",
       http(),
       "chat.test",
       plain,
       "HTTP/1.1 200 OK\r\n" + std::string(8200, 'x'),
       "The proxy sent an oversized reply",
       {}},
      {"IPv6 target",
       http(),
       "::1",
       "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n",
       "HTTP/1.1 200 OK\r\n\r\n",
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run_handshake(c.settings, c.host, {{c.request.size(), bytes(c.reply)}});
    EXPECT_EQ(std::string(out.received.begin(), out.received.end()), c.request);
    if (c.error) {
      ASSERT_FALSE(out.result.has_value());
      EXPECT_EQ(out.result.error(), *c.error);
    } else {
      EXPECT_TRUE(out.result.has_value()) << out.result.error();
      EXPECT_EQ(out.after, c.after);
    }
  }
}

TEST(ProxyDisplayTest, PasswordIsHiddenAndTheUserNameShownDecoded) {
  struct Case {
    std::string text;
    std::optional<ProxyCredentials> credentials;
    std::string shown;
  };
  const Case cases[] = {
      {"socks5://alice:secret@p.test:1080", ProxyCredentials{"alice", "secret"}, "socks5://alice:***@p.test:1080"},
      {"socks5://al%20ice:s%40cr%3At@p.test:1080", ProxyCredentials{"al ice", "s@cr:t"},
       "socks5://al ice:***@p.test:1080"},
      {"http://bob@p.test:80", ProxyCredentials{"bob", ""}, "http://bob:***@p.test:80"},
      // A password holding a raw "@" (never produced by the parser) still does not show.
      {"socks5://u:p@ss@p.test:1080", ProxyCredentials{"u", "p@ss"}, "socks5://u:***@p.test:1080"},
      {"u:secret@p.test:3128", ProxyCredentials{"u", "secret"}, "http://u:***@p.test:3128"},
      {"http://p.test:3128", std::nullopt, "http://p.test:3128"},
      {"http://p.test:3128", ProxyCredentials{"u", "secret"}, "http://p.test:3128"},
  };
  for (const auto& c : cases) {
    ProxySettings s{"p.test", c.text, c.credentials, 1080, ProxyKind::Socks5};
    const std::string shown = proxy_display_url(s);
    EXPECT_EQ(shown, c.shown) << c.text;
    if (c.credentials && !c.credentials->password.empty()) {
      EXPECT_EQ(shown.find(c.credentials->password), std::string::npos) << c.text;
    }
  }
}

}  // namespace
}  // namespace velmora::proxy
