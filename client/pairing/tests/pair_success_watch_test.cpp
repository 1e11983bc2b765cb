// The pair-success timer on the virtual clock: a minute after companion_finish the code is written off and
// a new one asked for, unless pair-success came (the write-off finds nothing), the connection closed or
// the client shut down first.
#include "orvalis/pair/pair_success_watch.h"

#include <gtest/gtest.h>
#include <platform/log/testing.h>
#include <zadazi/runtime/test_runtime.h>

namespace orvalis::pair {
namespace {

using namespace std::chrono_literals;
using zadazi::runtime::TestRuntime;

// What the host saw; outlives the host.
struct Seen {
  std::vector<std::pair<std::vector<std::uint8_t>, std::uint32_t>> write_offs;
  std::vector<bool> refreshes;
};

class FakeHost final : public PairSuccessWatchHost {
 public:
  explicit FakeHost(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  zadazi::runtime::Task<bool> write_off_pair_code(std::span<const std::uint8_t> ref, std::uint32_t attempts) override {
    seen_->write_offs.emplace_back(std::vector<std::uint8_t>(ref.begin(), ref.end()), attempts);
    co_return still_waiting;
  }
  void publish_code_refresh(bool force_manual) override { seen_->refreshes.push_back(force_manual); }

  bool still_waiting = true;

 private:
  std::shared_ptr<Seen> seen_;
};

struct Rig {
  TestRuntime rt;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>(seen);
  std::shared_ptr<persistence::ShutdownSignal> connection = std::make_shared<persistence::ShutdownSignal>();
  std::shared_ptr<persistence::ShutdownSignal> shutdown = std::make_shared<persistence::ShutdownSignal>();
  zadazi::runtime::TaskHandle task;

  void start() {
    PairSuccessWatch w;
    w.host = host;
    w.runtime = &rt;
    w.connection = connection;
    w.shutdown = shutdown;
    w.pairing_ref = {1, 2, 3};
    w.attempts = 2;
    task = rt.spawn(watch_for_pair_success(std::move(w)));
    rt.run_until_idle();
  }
};

TEST(PairSuccessWatchTest, AMinuteWithoutPairSuccessWritesTheCodeOffAndAsksForANewOne) {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scope(&logger, platform::log::Level::Trace);
  Rig r;
  r.start();
  r.rt.advance(59s);
  EXPECT_TRUE(r.seen->write_offs.empty());
  r.rt.advance(1s);
  ASSERT_EQ(r.seen->write_offs.size(), 1u);
  EXPECT_EQ(r.seen->write_offs[0], (std::pair{std::vector<std::uint8_t>{1, 2, 3}, 2u}));
  EXPECT_EQ(r.seen->refreshes, (std::vector<bool>{false}));
  EXPECT_TRUE(r.task.finished());
  bool logged = false;
  for (const auto& record : logger.take())
    logged |= record.message == "No pair-success within 60s of companion_finish; the code will not complete";
  EXPECT_TRUE(logged);
}

struct QuietCase {
  const char* name;
  bool pair_success_came;  // the session no longer waits for this code
  bool connection_closed;
  bool shut_down;
  bool host_gone;
  std::size_t write_offs;
};

TEST(PairSuccessWatchTest, NothingIsAskedForWhenTheCodeEndedOtherwise) {
  const QuietCase cases[] = {
      {"pair-success came", true, false, false, false, 1},
      {"connection closed", false, true, false, false, 0},
      {"client shut down", false, false, true, false, 0},
      {"client gone", false, false, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.host->still_waiting = !c.pair_success_came;
    r.start();
    r.rt.advance(30s);
    if (c.connection_closed) r.connection->begin();
    if (c.shut_down) r.shutdown->begin();
    r.rt.run_until_idle();
    if (c.host_gone) r.host.reset();
    r.rt.advance(31s);
    EXPECT_EQ(r.seen->write_offs.size(), c.write_offs);
    EXPECT_TRUE(r.seen->refreshes.empty());
    EXPECT_TRUE(r.task.finished());
  }
}

}  // namespace
}  // namespace orvalis::pair
