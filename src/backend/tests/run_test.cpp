#include "velmora/backend/run.h"

#include <gtest/gtest.h>

#include "velmora/backend/worker_timer.h"
#include "zadazi/runtime/channel.h"
#include "zadazi/runtime/test_runtime.h"

namespace velmora::backend {
namespace {

namespace rt = zadazi::runtime;

struct Params {
  rt::Sender<int> commands;
  int value = 0;
};

TEST(BackendRun, WithoutTheStartSignalTheWorkerNeverRunsAndTheChannelCloses) {
  rt::TestRuntime runtime;
  auto [tx, rx] = rt::make_channel<int>(16);
  auto [start_tx, start_rx] = rt::make_oneshot<StartSignal>();
  bool ran = false;
  auto worker = [&](Params) -> rt::Task<void> {
    ran = true;
    co_return;
  };
  runtime.spawn_detached(run(Params{std::move(tx), 1}, std::move(start_rx), worker));
  runtime.run_until_idle();
  EXPECT_FALSE(ran) << "the run waits for its signal";
  { auto dropped = std::move(start_tx); }
  runtime.run_until_idle();
  EXPECT_FALSE(ran);
  auto end = runtime.run(rx.receive());
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end) << "the last sender went with the parameters";
}

TEST(BackendRun, TheSignalHandsTheParametersToTheWorker) {
  rt::TestRuntime runtime;
  auto [tx, rx] = rt::make_channel<int>(16);
  auto [start_tx, start_rx] = rt::make_oneshot<StartSignal>();
  int seen = 0;
  auto worker = [&](Params p) -> rt::Task<void> {
    seen = p.value;
    (void)co_await p.commands.send(7);
  };
  runtime.spawn_detached(run(Params{std::move(tx), 42}, std::move(start_rx), worker));
  ASSERT_TRUE(start_tx.send(StartSignal{}));
  runtime.run_until_idle();
  EXPECT_EQ(seen, 42);
  EXPECT_EQ(runtime.run(rx.receive()), std::optional<std::optional<int>>(7));
}

TEST(WorkerTimers, StaleTokensAreDroppedAndRetriesArePassedOn) {
  const Generations g{3, 5, 8};
  auto event = std::make_shared<const orvalis::client::ClientEvent>();
  const struct {
    WorkerTimer timer;
    TimerAction want;
  } cases[] = {
      {{TimerKind::DeferredEventFirst, false, false, 3, event}, TimerAction::DeliverEvent},
      {{TimerKind::DeferredEventFirst, false, false, 2, event}, TimerAction::Drop},
      {{TimerKind::DeferredEventSecond, false, false, 5, event}, TimerAction::DeliverEvent},
      {{TimerKind::DeferredEventSecond, false, false, 3, event}, TimerAction::Drop},
      {{TimerKind::PresenceSent, true, true, 8, nullptr}, TimerAction::FinishPresence},
      {{TimerKind::PresenceSent, true, true, 7, nullptr}, TimerAction::Drop},
      {{TimerKind::ChatLockRetry, false, false, 1, nullptr}, TimerAction::RetryChatLock},
      {{TimerKind::FavoritesSyncRetry, false, false, 1, nullptr}, TimerAction::RetryFavorites},
      {{TimerKind::LinkPreviewRetry, false, false, 1, nullptr}, TimerAction::RetryLinkPreview},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dispatch_timer(c.timer, g), c.want) << static_cast<int>(c.timer.kind) << " token " << c.timer.token;
  }
  EXPECT_TRUE(retry_is_current(5, g));
  EXPECT_FALSE(retry_is_current(3, g));
}

TEST(WorkerTimers, PresenceSendsFollowTheUserWithoutFlicker) {
  using namespace std::chrono_literals;
  const auto t0 = PresenceState::Clock::time_point{} + 1h;
  PresenceState s;
  s.available = true;
  s.changed_at = t0;
  ASSERT_EQ(begin_presence_send(s), std::optional<bool>(true));
  EXPECT_EQ(begin_presence_send(s), std::nullopt) << "one send at a time";

  // The user went away 5 s before the send finished: the unavailable state waits.
  s.available = false;
  s.changed_at = t0 + 1s;
  EXPECT_EQ(finish_presence_send(s, true, true, t0 + 6s), std::nullopt);
  EXPECT_EQ(s.last_sent, std::optional<bool>(true));
  EXPECT_FALSE(s.in_flight);

  // When the change has lasted 10 s by the time a send finishes, the unavailable state goes out.
  PresenceState settled;
  settled.available = false;
  settled.changed_at = t0;
  settled.in_flight = true;
  EXPECT_EQ(finish_presence_send(settled, true, true, t0 + 10s), std::optional<bool>(false));
  EXPECT_TRUE(settled.in_flight);

  // A failed send changes nothing; a resend asked for meanwhile forgets the last sent state and sends.
  PresenceState failed;
  failed.available = true;
  failed.in_flight = true;
  EXPECT_EQ(finish_presence_send(failed, true, false, t0), std::nullopt);
  EXPECT_FALSE(failed.last_sent);
  PresenceState resend;
  resend.available = true;
  resend.last_sent = true;
  resend.in_flight = true;
  resend.resend_requested = true;
  EXPECT_EQ(finish_presence_send(resend, true, true, t0), std::optional<bool>(true));
  EXPECT_FALSE(resend.resend_requested);
}

}  // namespace
}  // namespace velmora::backend
