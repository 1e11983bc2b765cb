// The activity record as the Noise socket's sender task and the run loop write it, and the bounded
// transport close, both on the runtime's virtual clock.
#include "orvalis/connection/connection_activity.h"

#include <gtest/gtest.h>
#include <platform/log/testing.h>

#include <array>
#include <chrono>

#include "orvalis/connection/bounded_close.h"
#include "zadazi/runtime/test_runtime.h"

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
using zadazi::runtime::Task;
using zadazi::runtime::TestRuntime;

// Takes every write at once.
class Sink final : public zadazi::socket::SocketTransport {
 public:
  Task<std::expected<void, std::string>> send(zadazi::base::Bytes) override {
    co_return std::expected<void, std::string>{};
  }
  Task<void> disconnect() override { co_return; }
};

std::uint64_t now_ns(const TestRuntime& rt) { return static_cast<std::uint64_t>(rt.now().count()); }

TEST(ConnectionActivityTest, FirstSendKeepsTheOldestUnansweredSend) {
  auto rt = std::make_shared<TestRuntime>();
  ConnectionActivity activity;
  const std::array<std::uint8_t, 32> key{};
  auto socket = zadazi::socket::NoiseSocket::create(rt, std::make_shared<Sink>(), zadazi::noise::GcmCipher(key),
                                                    zadazi::noise::GcmCipher(key), {nullptr, activity.socket_side()});
  auto send = [&](std::size_t n) {
    auto r = rt->run([](std::shared_ptr<zadazi::socket::NoiseSocket> s, std::size_t n) -> Task<bool> {
      auto c = co_await s->send_frame(zadazi::base::Bytes::from_vector(std::vector<std::uint8_t>(n, 1)));
      if (!c) co_return false;
      co_return (co_await zadazi::socket::NoiseSocket::await_send_result(std::move(*c))).has_value();
    }(socket, n));
    ASSERT_TRUE(r.has_value() && *r);
  };

  EXPECT_FALSE(activity.send_outstanding());
  rt->advance(5ms);
  send(10);
  const std::uint64_t first = activity.first_send();
  EXPECT_EQ(first, now_ns(*rt) + 1);
  EXPECT_TRUE(activity.send_outstanding());

  rt->advance(5ms);
  send(20);  // no inbound data since: the older send stays
  EXPECT_EQ(activity.first_send(), first);
  EXPECT_EQ(activity.frames_sent(), 2u);
  EXPECT_GT(activity.bytes_sent(), 30u);  // frame headers and tags on top

  rt->advance(5ms);
  activity.note_inbound(now_ns(*rt));
  EXPECT_EQ(activity.first_send(), 0u);
  EXPECT_EQ(activity.last_inbound(), now_ns(*rt) + 1);
  EXPECT_FALSE(activity.send_outstanding());

  rt->advance(5ms);
  send(5);  // answered before: this one starts afresh
  EXPECT_EQ(activity.first_send(), now_ns(*rt) + 1);
  EXPECT_TRUE(activity.send_outstanding());

  activity.note_decoded(100, 3);
  activity.note_reconnect();
  activity.clear();
  EXPECT_EQ(activity.first_send(), 0u);
  EXPECT_EQ(activity.last_inbound(), 0u);
  EXPECT_FALSE(activity.send_outstanding());
  // Counters outlive the connection.
  EXPECT_EQ(activity.bytes_received(), 100u);
  EXPECT_EQ(activity.frames_received(), 3u);
  EXPECT_EQ(activity.reconnects(), 1u);
  EXPECT_EQ(activity.frames_sent(), 3u);
}

// A transport whose close finishes at once, or never.
class Closer final : public transport::Transport {
 public:
  Closer(zadazi::runtime::Runtime& rt, bool hangs) : rt_(rt), hangs_(hangs) {}
  boost::asio::awaitable<std::expected<void, transport::TransportError>> send(zadazi::base::Bytes) override {
    co_return std::expected<void, transport::TransportError>{};
  }
  boost::asio::awaitable<void> disconnect() override {
    if (hangs_) co_await rt_.sleep(std::chrono::hours(24));
  }
  [[nodiscard]] transport::BufferHints buffer_hints() const override { return {}; }

 private:
  zadazi::runtime::Runtime& rt_;
  bool hangs_;
};

TEST(BoundedCloseTest, ReturnsByTheLimitWithAWarningOrAtOnceInSilence) {
  struct Row {
    const char* name;
    bool hangs;
    std::chrono::nanoseconds waited;
    bool warned;
  };
  for (const Row& row : {Row{"close never finishes", true, 2s, true}, Row{"close finishes", false, 0s, false}}) {
    SCOPED_TRACE(row.name);
    TestRuntime rt;
    platform::log::testing::CapturingLogger logger;
    platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Trace);
    std::optional<bool> finished;
    rt.spawn_detached([](TestRuntime& rt, std::optional<bool>& out, bool hangs) -> Task<void> {
      out = co_await close_transport_bounded(rt, std::make_shared<Closer>(rt, hangs));
    }(rt, finished, row.hangs));
    rt.run_until_idle();
    if (row.hangs) {
      EXPECT_FALSE(finished.has_value());
      rt.advance(2s - 1ns);
      EXPECT_FALSE(finished.has_value());
      rt.advance(1ns);
    }
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(*finished, !row.hangs);
    EXPECT_EQ(rt.now(), row.waited);
    EXPECT_EQ(rt.armed_timers(), 0u);  // the abandoned close left nothing behind
    const auto records = logger.take();
    if (row.warned) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, platform::log::Level::Warn);
      EXPECT_EQ(records[0].target, "orvalis::client::lifecycle");
      EXPECT_EQ(records[0].message, "Transport close did not finish in 2s; abandoning the socket");
    } else {
      EXPECT_TRUE(records.empty());
    }
  }
}

}  // namespace
}  // namespace orvalis::client
