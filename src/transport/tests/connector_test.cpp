#include "velmora/transport/connector.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>

#include "platform/log/testing.h"
#include "tests/async_test.h"
#include "tests/ws_fixture.h"
#include "velmora_test/servers/process.h"
#include "velmora_test/servers/test_pki.h"

namespace velmora::transport {
namespace {

namespace net = boost::asio;
namespace servers = velmora_test::servers;
using namespace std::chrono_literals;
using orvalis::transport::Connection;
using orvalis::transport::StreamSocket;
using orvalis::transport::TlsConnectorSlot;
using orvalis::transport::TransportError;
using orvalis::transport::WebSocketUrl;
using orvalis::transport::test::run;

SocketAddress v4(const char* ip) { return {ip, 443, false}; }
SocketAddress v6(const char* ip) { return {ip, 443, true}; }

std::vector<std::string> ips(const std::vector<SocketAddress>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.ip);
  return out;
}

TEST(InterleaveTest, FamiliesAlternateStartingWithTheFirst) {
  struct Case {
    std::vector<SocketAddress> in;
    std::vector<std::string> out;
  } cases[] = {
      {{v6("a1"), v6("a2"), v4("b1")}, {"a1", "b1", "a2"}},
      {{v4("b1"), v4("b2"), v4("b3"), v6("a1")}, {"b1", "a1", "b2", "b3"}},
      {{v4("b1"), v4("b2")}, {"b1", "b2"}},
      {{v6("a1"), v6("a1"), v4("b1")}, {"a1", "b1", "a1"}},
      {{}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ips(interleave_address_families(c.in)), c.out) << testing::PrintToString(ips(c.in));
}

TEST(InterleaveTest, AddressText) {
  EXPECT_EQ((SocketAddress{"::1", 8443, true}).to_string(), "[::1]:8443");
  EXPECT_EQ((SocketAddress{"10.0.0.1", 443, false}).to_string(), "10.0.0.1:443");
}

// A clock that moves only when the test says so.
class VirtualClock final : public RaceClock {
 public:
  std::chrono::nanoseconds now() const override { return now_; }
  net::awaitable<void> sleep_until(std::chrono::nanoseconds deadline) override {
    if (deadline <= now_) co_return;
    auto timer =
        std::make_shared<net::steady_timer>(co_await net::this_coro::executor, net::steady_timer::time_point::max());
    waiters_.emplace_back(deadline, timer);
    auto [ec] = co_await timer->async_wait(net::as_tuple(net::use_awaitable));
    (void)ec;
    std::erase_if(waiters_, [&](auto& w) { return w.second == timer; });
    if (now_ < deadline) throw boost::system::system_error(net::error::operation_aborted);
  }
  void advance(std::chrono::nanoseconds d) {
    now_ += d;
    for (auto& [deadline, timer] : waiters_)
      if (deadline <= now_) timer->cancel();
  }
  [[nodiscard]] size_t sleepers() const { return waiters_.size(); }
  // Timers belong to the test's io_context: forget them before it goes.
  void forget() { waiters_.clear(); }

 private:
  std::chrono::nanoseconds now_{0};
  std::vector<std::pair<std::chrono::nanoseconds, std::shared_ptr<net::steady_timer>>> waiters_;
};

struct Behaviour {
  enum Kind { Silent, Refuse, Answer } kind;
  std::chrono::milliseconds after{0};
};

struct Script {
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::map<std::string, Behaviour> behaviour;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> started;
  std::vector<std::string> cancelled;

  ConnectAttempt attempt() {
    return [this](const SocketAddress& a) -> net::awaitable<std::expected<StreamSocket, ConnectFailure>> {
      started.emplace_back(a.ip, std::chrono::duration_cast<std::chrono::milliseconds>(clock->now()));
      const Behaviour b = behaviour[a.ip];
      try {
        co_await clock->sleep_until(clock->now() + (b.kind == Behaviour::Silent ? std::chrono::hours(1000) : b.after));
      } catch (const boost::system::system_error&) {
        cancelled.push_back(a.ip);
        throw;
      }
      if (b.kind == Behaviour::Refuse) co_return std::unexpected(ConnectFailure{111, "Connection refused"});
      int fds[2];
      ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
      ::close(fds[1]);
      co_return StreamSocket(fds[0]);
    };
  }

  // Runs the race, moving the virtual clock 10 ms at a time until it ends (at most 10 s).
  std::optional<std::expected<RaceWinner, ConnectFailure>> race(std::vector<SocketAddress> list) {
    net::io_context ioc;
    std::optional<std::expected<RaceWinner, ConnectFailure>> out;
    net::co_spawn(ioc, race_addresses(std::move(list), attempt(), clock),
                  [&](std::exception_ptr, std::expected<RaceWinner, ConnectFailure> r) { out.emplace(std::move(r)); });
    for (int i = 0; i < 1000 && !out; ++i) {
      ioc.poll();
      if (!out) clock->advance(10ms);
    }
    ioc.poll();
    return out;
  }
};

TEST(RaceTest, SilentFirstAddressLosesToTheSecondAfterTheDelay) {
  Script s;
  s.behaviour["a1"] = {Behaviour::Silent};
  s.behaviour["b1"] = {Behaviour::Answer, 20ms};
  auto r = s.race({v6("a1"), v4("b1")});
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->address.ip, "b1");
  ASSERT_EQ(s.started.size(), 2u);
  EXPECT_EQ(s.started[0], std::make_pair(std::string("a1"), 0ms));
  EXPECT_EQ(s.started[1], std::make_pair(std::string("b1"), 250ms));
  EXPECT_EQ(s.cancelled, std::vector<std::string>{"a1"});
}

TEST(RaceTest, RefusalStartsTheNextAddressAtOnce) {
  Script s;
  s.behaviour["a1"] = {Behaviour::Refuse, 10ms};
  s.behaviour["b1"] = {Behaviour::Answer, 10ms};
  auto r = s.race({v6("a1"), v4("b1")});
  ASSERT_TRUE(r && r->has_value());
  ASSERT_EQ(s.started.size(), 2u);
  EXPECT_EQ(s.started[1], std::make_pair(std::string("b1"), 10ms));
}

TEST(RaceTest, SilentAddressesStartStaggeredThenOnlyWait) {
  Script s;
  for (auto* ip : {"a1", "a2", "a3"}) s.behaviour[ip] = {Behaviour::Silent};
  net::io_context ioc;
  bool done = false;
  net::co_spawn(ioc, race_addresses({v4("a1"), v4("a2"), v4("a3")}, s.attempt(), s.clock),
                [&](std::exception_ptr, std::expected<RaceWinner, ConnectFailure>) { done = true; });
  for (int i = 0; i < 100; ++i) {
    ioc.poll();
    s.clock->advance(10ms);
  }
  ioc.poll();
  EXPECT_FALSE(done);
  ASSERT_EQ(s.started.size(), 3u);
  EXPECT_EQ(s.started[1].second, 250ms);
  EXPECT_EQ(s.started[2].second, 500ms);
  // Only the three attempts sleep: the race itself waits for results without a timer.
  EXPECT_EQ(s.clock->sleepers(), 3u);
  s.clock->forget();
}

TEST(RaceTest, FailuresAreListedInArrivalOrder) {
  Script s;
  s.behaviour["a1"] = {Behaviour::Refuse, 300ms};
  s.behaviour["b1"] = {Behaviour::Refuse, 10ms};
  auto r = s.race({v4("a1"), v4("b1")});
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ((*r).error().text, "no address answered: b1:443: Connection refused; a1:443: Connection refused");
}

TEST(RaceTest, RefusedAddressIsLoggedAndTheNextOneConnects) {
  platform::log::testing::CapturingLogger sink;
  platform::log::testing::ScopedLogger scope(&sink, platform::log::Level::Trace);
  Script s;
  s.behaviour["a1"] = {Behaviour::Refuse, 10ms};
  s.behaviour["b1"] = {Behaviour::Answer, 10ms};
  auto r = s.race({v4("a1"), v4("b1")});
  ASSERT_TRUE(r && r->has_value());
  auto records = sink.take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, platform::log::Level::Info);
  EXPECT_EQ(records[0].target, "velmora::transport");
  EXPECT_EQ(records[0].message, "could not connect to a1:443: Connection refused");
  EXPECT_EQ(records[1].level, platform::log::Level::Debug);
  EXPECT_EQ(records[1].message, "connected to b1:443");
}

TEST(RaceTest, NoAddressAtAll) {
  Script s;
  auto r = s.race({});
  ASSERT_TRUE(r && !r->has_value());
  EXPECT_EQ((*r).error().text, "the host resolved to no address");
}

// End to end against a real TLS WebSocket server with the test CA.
class DirectConnectorTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!servers::executable_exists(orvalis::transport::test::kPython)) GTEST_SKIP() << "/usr/bin/python3 is missing";
    const auto& pki = servers::test_pki();
    server_ = orvalis::transport::test::start_script(
        "ws_server.py", {dir_.write("leaf.pem", pki.leaf.cert), dir_.write("leaf.key", pki.leaf.key)});
    ASSERT_TRUE(server_.has_value());
  }
  static std::shared_ptr<const orvalis::transport::TlsConfig> test_roots() {
    return orvalis::transport::build_tls_config_with_roots({servers::test_pki().ca.cert});
  }
  DirectConnector::Options options(const std::string& host, uint16_t port) {
    DirectConnector::Options o;
    o.endpoint = {"wss://" + host + ":" + std::to_string(port) + "/ws/chat", "https://web.test", "web.test"};
    o.tls_builder = &test_roots;
    return o;
  }
  servers::TempDir dir_;
  std::optional<orvalis::transport::test::Server> server_;
};

TEST_F(DirectConnectorTest, ConnectsOverTlsAndBuildsTlsOnce) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    DirectConnector connector(options(host, server_->port));
    net::io_context ioc;
    for (int i = 0; i < 2; ++i) {
      run(ioc, [&]() -> net::awaitable<void> {
        auto conn = co_await connector.create();
        EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().text);
        if (!conn) co_return;
        auto first = co_await orvalis::transport::test::next_event(conn->events);
        EXPECT_TRUE(first && std::holds_alternative<orvalis::transport::Connected>(*first));
        co_await conn->transport->disconnect();
      }());
    }
    EXPECT_EQ(connector.tls_slot().builds(), 1u);
  }
}

TEST_F(DirectConnectorTest, Failures) {
  const uint16_t closed = servers::free_loopback_port();
  struct Case {
    std::string host;
    uint16_t port;
    bool builtin_roots;
    std::string error;
  } cases[] = {
      {"127.0.0.1", closed, false,
       "Could not reach 127.0.0.1: no address answered: 127.0.0.1:" + std::to_string(closed) + ": Connection refused"},
      {"127.0.0.1", server_->port, true,
       "TLS to 127.0.0.1:" + std::to_string(server_->port) + " failed: certificate verify failed"},
      {"no-such-host.invalid", 443, false, "Could not resolve no-such-host.invalid: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto o = options(c.host, c.port);
    if (c.builtin_roots) o.tls_builder = &orvalis::transport::build_default_tls_config;
    DirectConnector connector(std::move(o));
    net::io_context ioc;
    auto r = run(ioc, connector.create());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text.starts_with(c.error)) << r.error().text;
  }
}

}  // namespace
}  // namespace velmora::transport
