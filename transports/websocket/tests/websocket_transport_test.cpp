#include <gtest/gtest.h>
#include <platform/log/testing.h>

#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <thread>

#include "tests/ws_fixture.h"

namespace orvalis::transport {
namespace {

namespace net = boost::asio;
using client::DisconnectReason;
using test::bytes_of;
using test::next_event;
using test::text_of;

std::shared_ptr<WebSocketTransportFactory> factory_for(uint16_t port, std::optional<std::string> origin = {}) {
  return std::make_shared<WebSocketTransportFactory>(WebSocketTransportFactory::Options{
      "ws://127.0.0.1:" + std::to_string(port) + "/ws/chat", std::move(origin), std::nullopt, nullptr});
}

#define START_OR_SKIP(var, script, ...)                                                \
  auto var = test::start_script(script, __VA_ARGS__);                                  \
  if (!var) GTEST_SKIP() << "/usr/bin/python3 is missing: the test server cannot run"; \
  if (HasFailure()) return

TEST(WebSocketTransportTest, EchoAndEventOrder) {
  START_OR_SKIP(server, "ws_server.py", {});
  net::io_context ioc;
  test::run(ioc, [&]() -> net::awaitable<void> {
    auto conn = co_await factory_for(server->port)->create();
    EXPECT_TRUE(conn.has_value()) << conn.error().text;
    if (!conn) co_return;
    auto first = co_await next_event(conn->events);
    EXPECT_TRUE(first && std::holds_alternative<Connected>(*first));
    for (std::string m : {"echo:one", "echo:two"}) {
      auto sent = co_await conn->transport->send(bytes_of(m));
      EXPECT_TRUE(sent.has_value());
    }
    for (std::string m : {"echo:one", "echo:two"}) {
      auto ev = co_await next_event(conn->events);
      EXPECT_TRUE(ev && std::holds_alternative<DataReceived>(*ev));
      if (ev && std::holds_alternative<DataReceived>(*ev)) {
        EXPECT_EQ(text_of(std::get<DataReceived>(*ev).data), m);
      }
    }
    // An empty message comes back as an empty payload.
    EXPECT_TRUE((co_await conn->transport->send(zadazi::base::Bytes())).has_value());
    auto empty = co_await next_event(conn->events);
    EXPECT_TRUE(empty && std::holds_alternative<DataReceived>(*empty) && std::get<DataReceived>(*empty).data.empty());
    auto hints = conn->transport->buffer_hints();
    EXPECT_EQ(hints.size_1, 16384u);
    EXPECT_EQ(hints.size_2, 16384u);
    EXPECT_EQ(hints.size_3, 32768u);
    co_await conn->transport->disconnect();
    auto last = co_await next_event(conn->events);
    EXPECT_TRUE(last && std::holds_alternative<Disconnected>(*last));
    if (last && std::holds_alternative<Disconnected>(*last)) {
      EXPECT_EQ(std::get<Disconnected>(*last).reason.display(), "unknown");
    }
    EXPECT_FALSE((co_await conn->events.receive()).has_value());
    auto after = co_await conn->transport->send(bytes_of("echo:late"));
    EXPECT_FALSE(after.has_value());
    if (!after) {
      EXPECT_EQ(after.error().text, "Socket is closed");
    }
  }());
}

TEST(WebSocketTransportTest, OpeningRequestCarriesOnlyTheExpectedHeaders) {
  START_OR_SKIP(server, "ws_server.py", {});
  net::io_context ioc;
  test::run(ioc, [&]() -> net::awaitable<void> {
    auto conn = co_await factory_for(server->port, "https://web.test")->create();
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    (void)co_await next_event(conn->events);
    (void)co_await conn->transport->send(bytes_of("headers"));
    auto ev = co_await next_event(conn->events);
    EXPECT_TRUE(ev && std::holds_alternative<DataReceived>(*ev));
    if (ev && std::holds_alternative<DataReceived>(*ev)) {
      const std::string h = text_of(std::get<DataReceived>(*ev).data);
      EXPECT_NE(h.find("path: /ws/chat"), std::string::npos) << h;
      EXPECT_NE(h.find("Host: 127.0.0.1:" + std::to_string(server->port)), std::string::npos) << h;
      EXPECT_NE(h.find("origin: https://web.test"), std::string::npos) << h;
      EXPECT_NE(h.find("Sec-WebSocket-Version: 13"), std::string::npos) << h;
      EXPECT_EQ(h.find("User-Agent"), std::string::npos) << h;
      EXPECT_EQ(h.find("Sec-WebSocket-Extensions"), std::string::npos) << h;
    }
    co_await conn->transport->disconnect();
  }());
}

TEST(WebSocketTransportTest, ServerCloseWithCodeAndReason) {
  START_OR_SKIP(server, "ws_server.py", {});
  net::io_context ioc;
  test::run(ioc, [&]() -> net::awaitable<void> {
    auto conn = co_await factory_for(server->port)->create();
    if (!conn) co_return;
    (void)co_await next_event(conn->events);
    (void)co_await conn->transport->send(bytes_of("close:4000:replaced"));
    auto ev = co_await next_event(conn->events);
    EXPECT_TRUE(ev && std::holds_alternative<Disconnected>(*ev));
    if (ev && std::holds_alternative<Disconnected>(*ev)) {
      EXPECT_EQ(std::get<Disconnected>(*ev).reason, DisconnectReason::server_close(4000, "replaced"));
      EXPECT_EQ(std::get<Disconnected>(*ev).reason.display(), "server close frame (code 4000: replaced)");
    }
    EXPECT_FALSE((co_await conn->events.receive()).has_value());
    co_await conn->transport->disconnect();
  }());
}

struct RawCase {
  const char* mode;
  std::vector<std::string> data;  // expected DataReceived payloads (sizes as "#n" for long ones)
  DisconnectReason::Kind end;
  std::optional<uint16_t> code;
  platform::log::Level level;  // the reader's record of how the connection ended
  std::string record;
};

constexpr std::string_view kTarget = "orvalis_async_transport";

// The reader's records, in order, as "LEVEL message".
std::vector<std::string> transport_records(platform::log::testing::CapturingLogger& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.take())
    if (r.target == kTarget) out.push_back(std::string(platform::log::level_name(r.level)) + " " + r.message);
  return out;
}

std::string describe(const zadazi::base::Bytes& b) {
  return b.size() >= 100 ? "#" + std::to_string(b.size()) : text_of(b);
}

TEST(WebSocketTransportTest, ScriptedServerEdgeCases) {
  using K = DisconnectReason::Kind;
  using L = platform::log::Level;
  const RawCase cases[] = {
      {"empty-close", {}, K::ServerClose, 1005, L::Debug, "Received close frame: server close frame (code 1005)"},
      {"mid-frame",
       {},
       K::ReadError,
       std::nullopt,
       L::Warn,
       "WebSocket read error: connection closed in the middle of a frame"},
      {"eof", {}, K::StreamEnded, std::nullopt, L::Debug, "WebSocket stream ended"},
      {"text-ping", {"after"}, K::StreamEnded, std::nullopt, L::Debug, "WebSocket stream ended"},
      {"sizes", {"#1023", "#1024", ""}, K::StreamEnded, std::nullopt, L::Debug, "WebSocket stream ended"},
      {"close-then-data", {}, K::ServerClose, 1000, L::Debug, "Received close frame: server close frame (code 1000)"},
  };
  platform::log::testing::CapturingLogger sink;
  const platform::log::testing::ScopedLogger scope(&sink, platform::log::Level::Trace);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    (void)sink.take();
    auto server = test::start_script("raw_ws_server.py", {c.mode});
    if (!server) GTEST_SKIP() << "/usr/bin/python3 is missing";
    net::io_context ioc;
    test::run(ioc, [&]() -> net::awaitable<void> {
      auto conn = co_await factory_for(server->port)->create();
      EXPECT_TRUE(conn.has_value());
      if (!conn) co_return;
      auto first = co_await next_event(conn->events);
      EXPECT_TRUE(first && std::holds_alternative<Connected>(*first));
      std::vector<std::string> got;
      std::optional<DisconnectReason> end;
      while (auto ev = co_await next_event(conn->events)) {
        if (auto* d = std::get_if<DataReceived>(&*ev)) got.push_back(describe(d->data));
        if (auto* d = std::get_if<Disconnected>(&*ev)) {
          end = d->reason;
          break;
        }
      }
      EXPECT_EQ(got, c.data);
      EXPECT_TRUE(end.has_value());
      if (end) {
        EXPECT_EQ(end->kind, c.end) << end->display();
        if (c.code) {
          EXPECT_EQ(end->code, c.code);
        }
      }
      co_await conn->transport->disconnect();
    }());
    // One record per binary message with its length, then the one that tells how the reader ended.
    std::vector<std::string> expected;
    for (const auto& d : c.data)
      expected.push_back("DEBUG <-- Received WebSocket data: " +
                         (d.starts_with("#") ? d.substr(1) : std::to_string(d.size())) + " bytes");
    expected.push_back(std::string(platform::log::level_name(c.level)) + " " + c.record);
    EXPECT_EQ(transport_records(sink), expected);
  }
}

TEST(WebSocketTransportTest, SendsAreLoggedWithTheirSize) {
  START_OR_SKIP(server, "ws_server.py", {});
  platform::log::testing::CapturingLogger sink;
  const platform::log::testing::ScopedLogger scope(&sink, platform::log::Level::Debug);
  net::io_context ioc;
  test::run(ioc, [&]() -> net::awaitable<void> {
    auto conn = co_await factory_for(server->port)->create();
    if (!conn) co_return;
    (void)co_await next_event(conn->events);
    EXPECT_TRUE((co_await conn->transport->send(bytes_of("echo:12345"))).has_value());
    (void)co_await next_event(conn->events);
    co_await conn->transport->disconnect();
  }());
  const auto records = transport_records(sink);
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0], "DEBUG --> Sending 10 bytes");
  EXPECT_EQ(records[1], "DEBUG <-- Received WebSocket data: 10 bytes");
}

TEST(WebSocketTransportTest, TwoDisconnectsSendOneCloseFrame) {
  START_OR_SKIP(server, "raw_ws_server.py", {"count-close"});
  net::io_context ioc;
  test::run(ioc, [&]() -> net::awaitable<void> {
    auto conn = co_await factory_for(server->port)->create();
    if (!conn) co_return;
    (void)co_await next_event(conn->events);
    co_await conn->transport->disconnect();
    co_await conn->transport->disconnect();
    auto ev = co_await next_event(conn->events);
    EXPECT_TRUE(ev && std::holds_alternative<Disconnected>(*ev));
  }());
  // The server prints how many close frames it saw.
  const std::string log = "/tmp/velmora-raw_ws_server.py-" + std::to_string(server->port) + ".log";
  std::string text;
  for (int i = 0; i < 250 && text.find("closes=") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(log);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(text.find("closes=1"), std::string::npos) << text;
}

TEST(WebSocketTransportTest, ReleasingTheTransportEndsTheReaderWithUnknown) {
  START_OR_SKIP(server, "raw_ws_server.py", {"silent"});
  net::io_context ioc;
  test::run(ioc, [&]() -> net::awaitable<void> {
    auto conn = co_await factory_for(server->port)->create();
    if (!conn) co_return;
    (void)co_await next_event(conn->events);
    conn->transport.reset();
    auto ev = co_await next_event(conn->events);
    EXPECT_TRUE(ev && std::holds_alternative<Disconnected>(*ev));
    if (ev && std::holds_alternative<Disconnected>(*ev)) {
      EXPECT_EQ(std::get<Disconnected>(*ev).reason.kind, DisconnectReason::Kind::Unknown);
    }
  }());
}

TEST(WebSocketTransportTest, FullChannelHoldsTheReaderAndDroppedReceiverEndsIt) {
  START_OR_SKIP(server, "raw_ws_server.py", {"flood"});
  net::io_context ioc;
  test::run(ioc, [&]() -> net::awaitable<void> {
    auto conn = co_await factory_for(server->port)->create();
    if (!conn) co_return;
    // Let the reader fill the channel while nobody reads.
    net::steady_timer pause(co_await net::this_coro::executor, std::chrono::milliseconds(300));
    co_await pause.async_wait(net::use_awaitable);
    int data = 0;
    bool connected_first = false;
    for (int i = 0; i < 200; ++i) {
      auto ev = co_await next_event(conn->events);
      if (!ev) break;
      if (i == 0) connected_first = std::holds_alternative<Connected>(*ev);
      if (std::holds_alternative<DataReceived>(*ev)) ++data;
      if (data == 150) break;
    }
    EXPECT_TRUE(connected_first);
    EXPECT_EQ(data, 150);            // nothing was dropped while the channel was full
    conn->events = EventReceiver();  // drop the receiving side with messages still coming
    co_await conn->transport->disconnect();
  }());
}

// A receiver that does not read stops the reading of the socket: the server finds no room to send long
// before its 64 MiB are out, and once the receiver reads, every message arrives whole and in order.
TEST(WebSocketTransportTest, SlowReceiverStopsTheSocketReadsAndLosesNothing) {
  START_OR_SKIP(server, "raw_ws_server.py", {"slow-reader"});
  constexpr std::uint32_t kMessages = 1000;
  const std::string log = "/tmp/velmora-raw_ws_server.py-" + std::to_string(server->port) + ".log";
  net::io_context ioc;
  test::run(ioc, [&]() -> net::awaitable<void> {
    auto conn = co_await factory_for(server->port)->create();
    if (!conn) co_return;
    // Nothing is read until the server reports that the socket no longer takes its messages.
    std::string text;
    for (int i = 0; i < 1500 && text.find("blocked_at=") == std::string::npos; ++i) {
      net::steady_timer tick(co_await net::this_coro::executor, std::chrono::milliseconds(20));
      co_await tick.async_wait(net::use_awaitable);
      std::ifstream in(log);
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
    const auto at = text.find("blocked_at=");
    EXPECT_NE(at, std::string::npos) << "the server never ran out of room";
    if (at != std::string::npos) {
      EXPECT_LT(std::stoul(text.substr(at + 11)), kMessages);
    }
    auto first = co_await next_event(conn->events);
    EXPECT_TRUE(first && std::holds_alternative<Connected>(*first));
    std::uint32_t next = 0;
    while (next < kMessages) {
      auto ev = co_await next_event(conn->events);
      auto* data = ev ? std::get_if<DataReceived>(&*ev) : nullptr;
      if (!data) break;
      const auto bytes = data->data.span();
      EXPECT_EQ(bytes.size(), 65536u);
      if (bytes.size() < 4) break;
      const std::uint32_t seq = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
      EXPECT_EQ(seq, next);
      if (seq != next) break;
      ++next;
    }
    EXPECT_EQ(next, kMessages);
    // The server ends the stream after its last message.
    auto last = co_await next_event(conn->events);
    EXPECT_TRUE(last && std::holds_alternative<Disconnected>(*last));
    co_await conn->transport->disconnect();
  }());
}

// A reader that waits for room when the receiving side goes away says so once and ends.
TEST(WebSocketTransportTest, DroppedReceiverIsLoggedOnce) {
  START_OR_SKIP(server, "raw_ws_server.py", {"flood"});
  platform::log::testing::CapturingLogger sink;
  const platform::log::testing::ScopedLogger scope(&sink, platform::log::Level::Warn);
  std::vector<std::string> seen;
  net::io_context ioc;
  test::run(ioc, [&]() -> net::awaitable<void> {
    auto conn = co_await factory_for(server->port)->create();
    if (!conn) co_return;
    // 200 messages into a channel of 64 that nobody reads: the reader is left waiting for room.
    net::steady_timer pause(co_await net::this_coro::executor, std::chrono::milliseconds(300));
    co_await pause.async_wait(net::use_awaitable);
    conn->events = EventReceiver();
    for (int i = 0; i < 250 && seen.empty(); ++i) {
      net::steady_timer tick(co_await net::this_coro::executor, std::chrono::milliseconds(20));
      co_await tick.async_wait(net::use_awaitable);
      for (auto& r : transport_records(sink)) seen.push_back(r);
    }
    co_await conn->transport->disconnect();
  }());
  for (auto& r : transport_records(sink)) seen.push_back(r);
  EXPECT_EQ(seen, std::vector<std::string>{"WARN Event receiver dropped"});
}

TEST(WebSocketTransportTest, DisconnectWhileTheReaderWaitsForRoomDropsTheWaitingMessage) {
  START_OR_SKIP(server, "raw_ws_server.py", {"flood"});
  net::io_context ioc;
  test::run(ioc, [&]() -> net::awaitable<void> {
    auto conn = co_await factory_for(server->port)->create();
    if (!conn) co_return;
    // Let the reader fill the channel while nobody reads.
    net::steady_timer pause(co_await net::this_coro::executor, std::chrono::milliseconds(300));
    co_await pause.async_wait(net::use_awaitable);
    co_await conn->transport->disconnect();
    std::vector<std::string> kinds;
    int data = 0;
    while (auto ev = co_await next_event(conn->events)) {
      if (std::holds_alternative<Connected>(*ev)) kinds.push_back("connected");
      if (std::holds_alternative<DataReceived>(*ev)) ++data;
      if (auto* d = std::get_if<Disconnected>(&*ev)) kinds.push_back(d->reason.display());
    }
    // Only what was already queued arrives, then one Disconnected, then the closed channel.
    EXPECT_LE(data, static_cast<int>(kEventChannelCapacity) - 1);
    EXPECT_EQ(kinds, (std::vector<std::string>{"connected", "unknown"}));
  }());
}

// A Plain connector dials a wss URL without TLS through a stream dialer.
TEST(WebSocketTransportTest, PlainConnectorSkipsTls) {
  START_OR_SKIP(server, "ws_server.py", {});
  class LoopbackDialer final : public StreamDialer {
   public:
    explicit LoopbackDialer(uint16_t port) : port_(port) {}
    net::awaitable<std::expected<StreamSocket, TransportError>> dial(std::string, uint16_t) override {
      net::ip::tcp::socket s(co_await net::this_coro::executor);
      auto [ec] =
          co_await s.async_connect({net::ip::make_address("127.0.0.1"), port_}, net::as_tuple(net::use_awaitable));
      if (ec) co_return std::unexpected(TransportError{ec.message(), {}});
      co_return StreamSocket(s.release());
    }

   private:
    uint16_t port_;
  };
  net::io_context ioc;
  test::run(ioc, [&]() -> net::awaitable<void> {
    WebSocketTransportFactory factory({"wss://127.0.0.1/ws/chat", std::nullopt, WebSocketConnector{PlainConnector{}},
                                       std::make_shared<LoopbackDialer>(server->port)});
    auto conn = co_await factory.create();
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().text);
    if (!conn) co_return;
    (void)co_await next_event(conn->events);
    (void)co_await conn->transport->send(bytes_of("echo:plain"));
    auto ev = co_await next_event(conn->events);
    EXPECT_TRUE(ev && std::holds_alternative<DataReceived>(*ev));
    co_await conn->transport->disconnect();
  }());
}

}  // namespace
}  // namespace orvalis::transport
