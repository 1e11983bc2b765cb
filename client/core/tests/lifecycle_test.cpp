#include "orvalis/core/lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orvalis::client {
namespace {

namespace bit = snapshot_bit;
constexpr std::uint64_t kSecond = 1'000'000'000;

std::uint64_t sample_max(std::uint64_t max) { return max; }

// Drives a lifecycle through a whole connection up to a completed login; returns the attempt id.
std::uint64_t connect_and_login(Lifecycle& lc, std::uint64_t now_ns) {
  const auto attempt = lc.begin_connect_attempt();
  EXPECT_TRUE(attempt.has_value());
  EXPECT_TRUE(lc.mark_transport_established(*attempt).has_value());
  lc.end_connect_attempt(*attempt);
  const auto generation = lc.begin_login();
  EXPECT_TRUE(generation.has_value());
  EXPECT_TRUE(lc.complete_login(*generation, now_ns));
  return *attempt;
}

// Takes the connection apart the way teardown does.
void tear_down(Lifecycle& lc, std::uint64_t connection_id) {
  const auto ticket = lc.begin_connection_cleanup(connection_id);
  ASSERT_TRUE(ticket.has_value());
  lc.reset_connection_lifecycle();
  lc.advance_generation();
  lc.finish_connection_cleanup(ticket->token);
}

TEST(LifecycleTest, FreshRecordIsIdle) {
  Lifecycle lc;
  EXPECT_EQ(lc.snapshot(), 1);
  EXPECT_EQ(lc.readiness(), Readiness::Idle);
  EXPECT_FALSE(lc.is_transport_established());
  EXPECT_FALSE(lc.is_terminated());
  EXPECT_TRUE(lc.is_going_away(false));  // nobody drives it yet
  EXPECT_TRUE(lc.check_connectable().has_value());
}

TEST(LifecycleTest, OneDriverAtATime) {
  Lifecycle lc;
  const auto first = lc.acquire_driver(false);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(lc.acquire_driver(true).error(), SessionPhaseError::AlreadyDriving);
  EXPECT_FALSE(lc.release_driver(*first + 1, false));  // a wrong token changes nothing
  EXPECT_TRUE(lc.snapshot() & bit::Driven);
  EXPECT_TRUE(lc.release_driver(*first, false));
  const auto second = lc.acquire_driver(true);
  ASSERT_TRUE(second.has_value());
  EXPECT_GT(*second, *first);
  EXPECT_EQ(lc.readiness(), Readiness::Driving);
}

TEST(LifecycleTest, IntentionalDisconnectStopsForGood) {
  Lifecycle lc;
  const auto driver = lc.acquire_driver(false);
  ASSERT_TRUE(driver.has_value());
  const std::uint64_t attempt = connect_and_login(lc, 0);
  lc.begin_intentional_disconnect();
  const SessionState s = lc.state();
  EXPECT_EQ(s.phase, SessionPhase::Stopped);
  EXPECT_EQ(s.transport, TransportState::Closing);
  EXPECT_EQ(s.driver, DriverKind::None);
  EXPECT_EQ(lc.acquire_driver(false).error(), SessionPhaseError::Shutdown);
  EXPECT_EQ(lc.begin_connect_attempt().error().kind(), LifecycleError::Kind::Shutdown);
  const auto decision = lc.next_backoff(0);
  ASSERT_TRUE(decision.has_value());
  EXPECT_EQ(decision->kind, BackoffDecision::Kind::Stop);
  EXPECT_EQ(decision->stop, BackoffDecision::StopReason::Stopped);
  EXPECT_FALSE(lc.next_reconnect_delay(0, sample_max).has_value());
  tear_down(lc, attempt);
  EXPECT_FALSE(lc.state().cleanup_required);
}

TEST(LifecycleTest, BaseDelaysFollowFibonacciUpToFifteenMinutes) {
  const std::uint64_t expected[] = {1000,  1000,  2000,   3000,   5000,   8000,   13000,  21000,
                                    34000, 55000, 89000, 144000, 233000, 377000, 610000, 900000};
  for (std::uint32_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(backoff_base_ms(i), expected[i]) << i;
  for (std::uint32_t i : {16u, 17u, 64u, 0xffffffffu}) EXPECT_EQ(backoff_base_ms(i), 900000u) << i;
}

TEST(LifecycleTest, JitterStaysWithinTenPercent) {
  struct Case {
    Lifecycle::Sampler sample;
    std::chrono::milliseconds delay;
  } cases[] = {
      {[](std::uint64_t) { return std::uint64_t{0}; }, std::chrono::milliseconds(900)},
      {sample_max, std::chrono::milliseconds(1100)},
      {[](std::uint64_t max) { return max / 2; }, std::chrono::milliseconds(1000)},
  };
  for (const Case& c : cases) {
    Lifecycle lc;
    ASSERT_TRUE(lc.acquire_driver(false).has_value());
    const auto d = lc.next_reconnect_delay(0, c.sample);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->delay, c.delay);
    EXPECT_EQ(d->attempt, 0u);
  }
  // The thread's own generator: many draws, every one inside the closed range.
  Lifecycle lc;
  ASSERT_TRUE(lc.acquire_driver(false).has_value());
  for (int i = 0; i < 200; ++i) {
    lc.reset_backoff();
    const auto d = lc.next_reconnect_delay(0);
    ASSERT_TRUE(d.has_value());
    EXPECT_GE(d->delay, std::chrono::milliseconds(900));
    EXPECT_LE(d->delay, std::chrono::milliseconds(1100));
  }
}

TEST(LifecycleTest, SuccessiveDelaysAdvanceTheAttemptIndex) {
  Lifecycle lc;
  ASSERT_TRUE(lc.acquire_driver(false).has_value());
  std::vector<std::uint32_t> attempts;
  for (int i = 0; i < 70; ++i) {
    const auto d = lc.next_reconnect_delay(0, sample_max);
    ASSERT_TRUE(d.has_value());
    attempts.push_back(d->attempt);
  }
  EXPECT_EQ(attempts[0], 0u);
  EXPECT_EQ(attempts[1], 1u);
  EXPECT_EQ(attempts[2], 2u);
  EXPECT_EQ(attempts.back(), kMaxBackoffAttempts);  // the counter stops at 64
  EXPECT_EQ(lc.state().run_activity, RunActivity::BackingOff);
}

TEST(LifecycleTest, PendingDecisionIsRepeatedUntilConsumed) {
  Lifecycle lc;
  ASSERT_TRUE(lc.acquire_driver(false).has_value());
  const auto first = lc.next_backoff(0);
  const auto again = lc.next_backoff(0);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, *again);
  // A penalty between the decision and its jitter draw retires the decision.
  const auto stale = lc.next_reconnect_delay(0, [&](std::uint64_t max) {
    lc.penalise_reconnect(0);
    return max;
  });
  EXPECT_FALSE(stale.has_value());
}

TEST(LifecycleTest, HealthyConnectionRestartsTheBackoff) {
  struct Case {
    std::uint64_t lasted_ns;
    bool penalised;
    std::uint32_t expected_attempt;
  } cases[] = {
      {30 * kSecond - 100'000'000, false, 3},  // 29.9 s keeps counting
      {30 * kSecond, false, 0},
      {30 * kSecond, true, 8},  // a rate limit after login keeps the penalty
  };
  for (const Case& c : cases) {
    Lifecycle lc;
    ASSERT_TRUE(lc.acquire_driver(false).has_value());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(lc.next_reconnect_delay(0, sample_max).has_value());
    const std::uint64_t attempt = connect_and_login(lc, kSecond);
    if (c.penalised) lc.penalise_reconnect(5);
    tear_down(lc, attempt);
    const auto d = lc.next_reconnect_delay(kSecond + c.lasted_ns, sample_max);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->attempt, c.expected_attempt) << c.lasted_ns << " penalised " << c.penalised;
  }
}

TEST(LifecycleTest, RateLimitPenaltyRefusesImmediateReconnectUntilNextLogin) {
  Lifecycle lc;
  ASSERT_TRUE(lc.acquire_driver(false).has_value());
  lc.penalise_reconnect(5);
  EXPECT_TRUE(lc.snapshot() & bit::Penalised);
  EXPECT_EQ(lc.state().attempts, 5u);
  EXPECT_FALSE(lc.accept_immediate_reconnect());
  EXPECT_EQ(lc.state().attempts, 5u);
  const auto d = lc.next_reconnect_delay(0, sample_max);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->attempt, 5u);
  EXPECT_EQ(d->delay, std::chrono::milliseconds(8800));
  connect_and_login(lc, 0);
  EXPECT_FALSE(lc.snapshot() & bit::Penalised);
  EXPECT_TRUE(lc.accept_immediate_reconnect());
  EXPECT_EQ(lc.state().attempts, 0u);
}

TEST(LifecycleTest, ReconnectNowAndExpectedDisconnectSkipTheBackoff) {
  Lifecycle lc;
  ASSERT_TRUE(lc.acquire_driver(false).has_value());
  lc.penalise_reconnect(3);
  lc.request_reconnect_now();
  auto d = lc.next_backoff(0);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->kind, BackoffDecision::Kind::Immediate);
  EXPECT_FALSE(lc.take_reconnect_now());
  EXPECT_EQ(lc.state().attempts, 0u);
  lc.mark_expected_disconnect();
  d = lc.next_backoff(0);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->kind, BackoffDecision::Kind::Immediate);
  lc.clear_expected_disconnect();
  lc.set_termination(Termination::LoggingOut);
  d = lc.next_backoff(0);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->stop, BackoffDecision::StopReason::Terminating);
}

TEST(LifecycleTest, NoDriverMeansNoReconnect) {
  Lifecycle lc;
  const auto d = lc.next_backoff(0);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->stop, BackoffDecision::StopReason::NoDriver);
}

TEST(LifecycleTest, ConnectAttemptTransitions) {
  Lifecycle lc;
  const auto attempt = lc.begin_connect_attempt();
  ASSERT_TRUE(attempt.has_value());
  EXPECT_TRUE(lc.snapshot() & bit::Connecting);
  EXPECT_EQ(lc.begin_connect_attempt().error().kind(), LifecycleError::Kind::AlreadyConnected);
  EXPECT_EQ(lc.mark_transport_established(*attempt + 7).error().kind(), LifecycleError::Kind::Paused);
  ASSERT_TRUE(lc.mark_transport_established(*attempt).has_value());
  EXPECT_EQ(lc.mark_transport_established(*attempt).error().kind(), LifecycleError::Kind::AlreadyConnected);
  EXPECT_TRUE(lc.is_transport_established());
  lc.end_connect_attempt(*attempt);
  EXPECT_EQ(lc.state().transport, TransportState::Established);
  EXPECT_EQ(lc.begin_connect_attempt().error().kind(), LifecycleError::Kind::AlreadyConnected);

  // An attempt that ends without a transport leaves nothing behind.
  Lifecycle failed;
  const auto a = failed.begin_connect_attempt();
  ASSERT_TRUE(a.has_value());
  failed.end_connect_attempt(*a);
  EXPECT_EQ(failed.state().transport, TransportState::None);
  EXPECT_EQ(failed.snapshot(), 1);
  EXPECT_TRUE(failed.begin_connect_attempt().has_value());
}

TEST(LifecycleTest, TerminationRefusesConnectAndNeverReturns) {
  Lifecycle lc;
  lc.set_termination(Termination::Terminated);
  lc.set_termination(Termination::LoggingOut);
  lc.set_termination(Termination::None);
  EXPECT_EQ(lc.state().termination, Termination::Terminated);
  EXPECT_EQ(lc.begin_connect_attempt().error().kind(), LifecycleError::Kind::Shutdown);
  EXPECT_EQ(lc.check_connectable().error().kind(), LifecycleError::Kind::Shutdown);
  EXPECT_EQ(lc.readiness(), Readiness::Closed);
  EXPECT_TRUE(lc.is_going_away(true));

  Lifecycle shut;
  shut.close_shutdown();
  EXPECT_EQ(shut.check_connectable().error().kind(), LifecycleError::Kind::Shutdown);
  EXPECT_TRUE(shut.is_terminated());
}

TEST(LifecycleTest, LoginBecomesReadyOnlyOnItsOwnGeneration) {
  Lifecycle lc;
  ASSERT_TRUE(lc.acquire_driver(false).has_value());
  EXPECT_FALSE(lc.begin_login().has_value());  // no transport yet
  const auto attempt = lc.begin_connect_attempt();
  ASSERT_TRUE(lc.mark_transport_established(*attempt).has_value());
  lc.end_connect_attempt(*attempt);
  lc.invalidate_login_generation();
  const auto generation = lc.begin_login();
  ASSERT_TRUE(generation.has_value());
  EXPECT_FALSE(lc.begin_login().has_value());
  EXPECT_EQ(lc.generation_cell()->load(), *generation);
  EXPECT_FALSE(lc.mark_ready());  // not completed yet
  EXPECT_NE(lc.readiness(), Readiness::Ready);
  EXPECT_FALSE(lc.complete_login(*generation + 1, 0));
  ASSERT_TRUE(lc.complete_login(*generation, 0));
  EXPECT_EQ(lc.login_generation(), *generation);
  EXPECT_EQ(lc.readiness(), Readiness::Ready);
  EXPECT_TRUE(lc.mark_ready());
  EXPECT_TRUE(lc.snapshot() & bit::Ready);
  EXPECT_EQ(lc.state().login, LoginState::Ready);
}

TEST(LifecycleTest, LoginFromBeforeCleanupIsStale) {
  Lifecycle lc;
  ASSERT_TRUE(lc.acquire_driver(false).has_value());
  const auto attempt = lc.begin_connect_attempt();
  ASSERT_TRUE(lc.mark_transport_established(*attempt).has_value());
  lc.end_connect_attempt(*attempt);
  const auto generation = lc.begin_login();
  ASSERT_TRUE(generation.has_value());
  tear_down(lc, *attempt);
  EXPECT_FALSE(lc.complete_login(*generation, 0));
  EXPECT_GT(lc.generation_cell()->load(), *generation);
}

TEST(LifecycleTest, CleanupTokensAndStaleConnections) {
  Lifecycle lc;
  ASSERT_TRUE(lc.acquire_driver(false).has_value());
  const auto attempt = lc.begin_connect_attempt();
  ASSERT_TRUE(lc.mark_transport_established(*attempt).has_value());
  EXPECT_EQ(lc.begin_connection_cleanup(*attempt + 1).error(), SessionPhaseError::StaleCompletion);
  const auto ticket = lc.begin_connection_cleanup(*attempt);
  ASSERT_TRUE(ticket.has_value());
  EXPECT_EQ(lc.begin_connection_cleanup(*attempt).error(), SessionPhaseError::AlreadyCleaning);
  // Abandoning marks the connection as still to be cleaned, and no new attempt may start.
  lc.abandon_connection_cleanup(ticket->token, *attempt);
  EXPECT_TRUE(lc.snapshot() & bit::CleanupRequired);
  EXPECT_EQ(lc.begin_connect_attempt().error().kind(), LifecycleError::Kind::AlreadyConnected);
  // Finishing clears the flag only once both ids are gone.
  const auto retry = lc.begin_connection_cleanup(*attempt);
  ASSERT_TRUE(retry.has_value());
  lc.finish_connection_cleanup(retry->token);
  EXPECT_TRUE(lc.snapshot() & bit::CleanupRequired);
  const auto last = lc.begin_connection_cleanup(*attempt);
  ASSERT_TRUE(last.has_value());
  lc.end_connect_attempt(*attempt);
  lc.reset_connection_lifecycle();
  lc.finish_connection_cleanup(last->token + 1);  // a foreign token does nothing
  EXPECT_TRUE(lc.snapshot() & bit::CleanupRequired);
  lc.finish_connection_cleanup(last->token);
  EXPECT_FALSE(lc.snapshot() & bit::CleanupRequired);
  EXPECT_TRUE(lc.begin_connect_attempt().has_value());
}

TEST(LifecycleTest, CancelledDriversLeaveCleanupBehind) {
  struct Case {
    bool reader;
    bool established;
    bool cancelled;
    bool cleanup;
  } cases[] = {
      {false, false, true, false}, {false, true, true, true}, {false, true, false, false},
      {true, false, true, true},   {true, false, false, false},
  };
  for (const Case& c : cases) {
    Lifecycle lc;
    const auto token = lc.acquire_driver(c.reader);
    ASSERT_TRUE(token.has_value());
    if (c.established) {
      const auto attempt = lc.begin_connect_attempt();
      ASSERT_TRUE(lc.mark_transport_established(*attempt).has_value());
      lc.end_connect_attempt(*attempt);
    }
    ASSERT_TRUE(lc.release_driver(*token, c.cancelled));
    EXPECT_EQ(lc.state().cleanup_required, c.cleanup) << c.reader << c.established << c.cancelled;
    EXPECT_EQ(lc.state().expected_disconnect, c.cleanup);
    if (c.cleanup) {
      EXPECT_EQ(lc.acquire_driver(true).error(), SessionPhaseError::CleanupRequired);
    }
  }
}

TEST(LifecycleTest, RunLoopFindingLiveTransportCleansItFirst) {
  Lifecycle lc;
  const auto attempt = lc.begin_connect_attempt();
  ASSERT_TRUE(lc.mark_transport_established(*attempt).has_value());
  ASSERT_TRUE(lc.acquire_driver(false).has_value());
  EXPECT_TRUE(lc.snapshot() & bit::CleanupRequired);
  EXPECT_TRUE(lc.snapshot() & bit::ExpectedDisconnect);
}

TEST(LifecycleTest, SnapshotMatchesRecordUnderConcurrentDrivers) {
  Lifecycle lc;
  std::atomic<int> acquired{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (const auto token = lc.acquire_driver(false)) {
          acquired.fetch_add(1);
          EXPECT_TRUE(lc.snapshot() & bit::Driven);
          EXPECT_TRUE(lc.release_driver(*token, false));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(acquired.load(), 0);
  EXPECT_EQ(lc.snapshot(), 1);
  EXPECT_EQ(lc.state().pack(), lc.snapshot());
}

}  // namespace
}  // namespace orvalis::client
