// The run loop's back-off on the runtime's virtual clock, with the real store file and a transport that
// cannot connect: attempts count up along the Fibonacci delays, a reconnect request ends the wait unless
// the back-off is penalised, and an intentional disconnect ends it at once instead of waiting it out.
#include <orvalis/client/run_loop.h>
#include <orvalis/core/lifecycle.h>
#include <orvalis/transport/transport.h>
#include <zadazi/runtime/test_runtime.h>

#include "client_fixture.h"

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttp;
using testing::LogCapture;
using testing::StoreOnDisk;

class RefusingFactory final : public transport::TransportFactory {
 public:
  std::size_t dials = 0;
  boost::asio::awaitable<std::expected<transport::Connection, transport::TransportError>> create() override {
    ++dials;
    co_return std::unexpected(transport::TransportError{"WebSocket connect failed", "connection refused"});
  }
};

struct Backoff : ::testing::Test {
  std::shared_ptr<zadazi::runtime::TestRuntime> rt = std::make_shared<zadazi::runtime::TestRuntime>();
  StoreOnDisk disk{rt, [this](auto task) { return rt->run(std::move(task)); }};
  std::shared_ptr<RefusingFactory> factory = std::make_shared<RefusingFactory>();
  std::shared_ptr<Client> client;
  std::shared_ptr<std::optional<RunExit>> exit = std::make_shared<std::optional<RunExit>>();
  LogCapture logs;

  void SetUp() override {
    ASSERT_TRUE(disk.pm);
    ClientBuilder b;
    b.runtime(rt).persistence_manager(disk.pm).transport_factory(factory).http_client(std::make_shared<FakeHttp>());
    client = *b.build();
    rt->spawn_detached(
        [](std::shared_ptr<Client> c, std::shared_ptr<std::optional<RunExit>> out) -> zadazi::runtime::Task<void> {
          out->emplace(co_await c->run());
        }(client, exit));
    rt->run_until_idle();
  }
  void TearDown() override {
    if (!*exit) {
      (void)rt->run(client->disconnect());
      rt->run_until_idle();
    }
    client->shutdown();
    rt->run_until_idle();
  }
};

TEST_F(Backoff, AttemptsCountUpAlongTheDelays) {
  ASSERT_FALSE(*exit);
  EXPECT_EQ(factory->dials, 1u);
  EXPECT_TRUE(logs.contains("Failed to connect: failed to open transport"));
  EXPECT_TRUE(logs.contains("(attempt 1)"));
  // Bases 1 s, 1 s, 2 s, 3 s, each with up to a tenth of jitter either way.
  const std::chrono::milliseconds bases[] = {1000ms, 1000ms, 2000ms, 3000ms};
  for (std::size_t i = 0; i < std::size(bases); ++i) {
    const auto before = rt->now();
    ASSERT_TRUE(rt->advance_to_next_timer());
    rt->run_until_idle();
    const auto waited = rt->now() - before;
    EXPECT_GE(waited, bases[i] * 9 / 10) << i;
    EXPECT_LE(waited, bases[i] * 11 / 10) << i;
    EXPECT_EQ(factory->dials, i + 2);
  }
  EXPECT_TRUE(logs.contains("(attempt 4)"));
}

TEST_F(Backoff, IntentionalDisconnectEndsTheWaitAtOnce) {
  ASSERT_FALSE(*exit);
  ASSERT_GT(rt->armed_timers(), 0u);
  const auto before = rt->now();
  auto report = rt->run(client->disconnect());
  ASSERT_TRUE(report);
  rt->run_until_idle();
  ASSERT_TRUE(*exit);
  EXPECT_EQ((*exit)->kind, RunExit::Kind::ShutDown);
  EXPECT_EQ(rt->now(), before);  // not a nanosecond of the back-off was waited out
  EXPECT_EQ(factory->dials, 1u);
  EXPECT_TRUE(logs.contains("Client run loop has shut down."));
  EXPECT_EQ(rt->armed_timers(), 0u);
}

TEST_F(Backoff, ReconnectRequestEndsTheWaitUnlessPenalised) {
  (void)rt->run(client->reconnect());
  rt->run_until_idle();
  EXPECT_EQ(factory->dials, 2u);
  EXPECT_TRUE(logs.contains("Immediate reconnect requested during reconnect backoff, reconnecting now."));

  client->lifecycle().penalise_reconnect(5);
  ASSERT_TRUE(rt->advance_to_next_timer());
  rt->run_until_idle();
  const auto dials = factory->dials;
  (void)rt->run(client->reconnect());
  rt->run_until_idle();
  EXPECT_EQ(factory->dials, dials);
  EXPECT_TRUE(logs.contains("Immediate reconnect ignored during a penalised reconnect backoff."));
}

TEST_F(Backoff, ShutdownDuringTheWaitStopsTheLoop) {
  client->shutdown();
  rt->run_until_idle();
  ASSERT_TRUE(*exit);
  EXPECT_EQ((*exit)->kind, RunExit::Kind::ShutDown);
  EXPECT_EQ(factory->dials, 1u);
}

}  // namespace
}  // namespace orvalis::client
