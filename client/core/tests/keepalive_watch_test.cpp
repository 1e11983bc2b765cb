// The keepalive's judgement tick by tick: when it rests, skips, pings, and when silence or unanswered
// pings force a reconnect, with the records each step leaves.
#include "orvalis/core/keepalive_watch.h"

#include <gtest/gtest.h>
#include <platform/log/testing.h>

#include <string>
#include <vector>

namespace orvalis::client {
namespace {

using Tick = KeepaliveWatch::Tick;
using Outcome = KeepaliveWatch::Outcome;
using After = KeepaliveWatch::After;

constexpr std::uint64_t kSec = 1'000'000'000;
constexpr std::uint64_t kNow = 1000 * kSec;
// An activity stamp `ago` nanoseconds before kNow.
constexpr std::uint64_t ago(std::uint64_t d) { return kNow - d + 1; }

struct Logs {
  platform::log::testing::CapturingLogger logger;
  platform::log::testing::ScopedLogger scope{&logger, platform::log::Level::Trace};
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (auto& r : logger.take()) out.push_back(std::string(platform::log::level_name(r.level)) + " " + r.message);
    return out;
  }
};

TEST(KeepaliveWatchTest, IntervalIsFifteenToThirtySeconds) {
  EXPECT_EQ(keepalive_interval(0), std::chrono::milliseconds(15000));
  EXPECT_EQ(keepalive_interval(15000), std::chrono::milliseconds(30000));
  EXPECT_EQ(keepalive_interval(99999), std::chrono::milliseconds(30000));
}

TEST(KeepaliveWatchTest, TickBeforeThePing) {
  struct Row {
    const char* name;
    ActivityReading activity;
    std::size_t waiters;
    Tick tick;
    const char* record;
  };
  const Row rows[] = {
      {"heard 14.9 s ago", {ago(14 * kSec + kSec * 9 / 10), 0}, 0, Tick::Rest, nullptr},
      {"heard exactly 15 s ago", {ago(15 * kSec), 0}, 0, Tick::Ping, "DEBUG Sending keepalive ping"},
      {"never heard", {0, 0}, 0, Tick::Ping, "DEBUG Sending keepalive ping"},
      {"pending, heard 20 s ago", {ago(20 * kSec), 0}, 1, Tick::Skip, "DEBUG Skipping routine ping: responses pending"},
      {"pending, send unanswered 20 s",
       {ago(25 * kSec), ago(20 * kSec)},
       1,
       Tick::Skip,
       "DEBUG Skipping routine ping: responses pending"},
      {"pending, send unanswered 21 s",
       {ago(25 * kSec), ago(21 * kSec)},
       1,
       Tick::Ping,
       "DEBUG Watchdog expired with responses pending; probing before reconnect"},
      {"pending, heard 30 s ago",
       {ago(30 * kSec), 0},
       2,
       Tick::Ping,
       "DEBUG Watchdog expired with responses pending; probing before reconnect"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Logs logs;
    KeepaliveWatch w;
    EXPECT_EQ(w.before_ping(kNow, row.activity, row.waiters), row.tick);
    const auto records = logs.take();
    if (row.record) {
      ASSERT_FALSE(records.empty());
      EXPECT_EQ(records.front(), row.record);
    } else {
      EXPECT_TRUE(records.empty());
    }
  }
}

TEST(KeepaliveWatchTest, ThreeUnansweredPingsForceOneReconnect) {
  Logs logs;
  KeepaliveWatch w;
  const ActivityReading quiet{ago(40 * kSec), 0};
  for (std::uint32_t i = 1; i <= 2; ++i) {
    ASSERT_EQ(w.before_ping(kNow, quiet, 0), Tick::Ping);
    EXPECT_EQ(w.after_ping(Outcome::Failure, kNow, quiet, 0), After::Continue);
    EXPECT_EQ(w.error_count(), i);
  }
  (void)logs.take();
  ASSERT_EQ(w.before_ping(kNow, quiet, 0), Tick::Ping);
  EXPECT_EQ(w.after_ping(Outcome::Failure, kNow, quiet, 0), After::Reconnect);
  EXPECT_EQ(logs.take(),
            (std::vector<std::string>{"DEBUG Sending keepalive ping", "WARN Keepalive timeout, error count: 3",
                                      "WARN 3 consecutive unanswered pings, forcing reconnect."}));
}

TEST(KeepaliveWatchTest, SuccessAfterFailuresRestoresAndResets) {
  Logs logs;
  KeepaliveWatch w;
  const ActivityReading quiet{ago(40 * kSec), 0};
  for (int i = 0; i < 2; ++i) {
    (void)w.before_ping(kNow, quiet, 0);
    (void)w.after_ping(Outcome::Failure, kNow, quiet, 0);
  }
  (void)w.before_ping(kNow, quiet, 0);
  (void)logs.take();
  EXPECT_EQ(w.after_ping(Outcome::Success, kNow, quiet, 0), After::Continue);
  EXPECT_EQ(w.error_count(), 0u);
  EXPECT_EQ(logs.take(), (std::vector<std::string>{"DEBUG Keepalive restored after 2 failure(s)."}));
  // Recent activity also clears a count.
  (void)w.before_ping(kNow, quiet, 0);
  (void)w.after_ping(Outcome::Failure, kNow, quiet, 0);
  (void)logs.take();
  EXPECT_EQ(w.before_ping(kNow, {ago(kSec), 0}, 0), Tick::Rest);
  EXPECT_EQ(w.error_count(), 0u);
  EXPECT_EQ(logs.take(), (std::vector<std::string>{"DEBUG Keepalive restored (recent activity)."}));
}

TEST(KeepaliveWatchTest, FatalPingEndsTheLoopWithoutReconnect) {
  Logs logs;
  KeepaliveWatch w;
  (void)w.before_ping(kNow, {}, 0);
  (void)logs.take();
  EXPECT_EQ(w.after_ping(Outcome::Fatal, kNow, {}, 0), After::Exit);
  EXPECT_EQ(logs.take(), (std::vector<std::string>{"DEBUG Fatal keepalive failure, exiting loop."}));
}

TEST(KeepaliveWatchTest, NoInboundWatchdogNeedsMoreThanTwentySeconds) {
  struct Row {
    std::uint64_t send_age;
    After after;
  };
  for (const Row& row : {Row{20 * kSec, After::Continue}, Row{20 * kSec + 1, After::Reconnect}}) {
    SCOPED_TRACE(row.send_age);
    Logs logs;
    KeepaliveWatch w;
    const ActivityReading a{ago(40 * kSec), ago(row.send_age)};
    (void)w.before_ping(kNow, a, 2);
    (void)logs.take();
    EXPECT_EQ(w.after_ping(Outcome::Success, kNow, a, 2), row.after);
    const auto records = logs.take();
    if (row.after == After::Reconnect) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0],
                "WARN No inbound data for 20.0s after first send; pending response waiters: 2; watchdog expired after "
                "keepalive attempt, forcing reconnect.");
    } else {
      EXPECT_TRUE(records.empty());
    }
  }
}

TEST(KeepaliveWatchTest, SilenceAfterAFailedPingForcesReconnectOnTheNextTick) {
  struct Row {
    const char* name;
    std::uint64_t inbound_after_ping;  // the reading after the ping (0: unchanged)
    std::uint64_t next_first_send;     // the first send at the next tick (0: the same)
    Tick next;
  };
  const Row rows[] = {
      {"nothing arrived, same send", 0, 0, Tick::Reconnect},
      {"inbound arrived during the ping", ago(35 * kSec), 0, Tick::Ping},
      {"a newer send since", 0, ago(21 * kSec), Tick::Ping},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Logs logs;
    KeepaliveWatch w;
    const ActivityReading before{ago(40 * kSec), ago(10 * kSec)};
    ASSERT_EQ(w.before_ping(kNow, before, 0), Tick::Ping);
    ActivityReading after = before;
    if (row.inbound_after_ping) after.last_inbound = row.inbound_after_ping;
    // Not yet 20 s: the failure alone continues.
    ASSERT_EQ(w.after_ping(Outcome::Failure, kNow, after, 0), After::Continue);
    ActivityReading next = after;
    if (row.next_first_send) next.first_send = row.next_first_send;
    (void)logs.take();
    // 15 s later the first send of the failed ping is 25 s old.
    EXPECT_EQ(w.before_ping(kNow + 15 * kSec, next, 0), row.next);
    if (row.next == Tick::Reconnect) {
      EXPECT_EQ(
          logs.take(),
          (std::vector<std::string>{"WARN Watchdog expired after a failed keepalive attempt, forcing reconnect."}));
    }
  }
}

}  // namespace
}  // namespace orvalis::client
