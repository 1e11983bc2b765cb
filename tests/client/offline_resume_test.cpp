// Offline resume's batch flow on the virtual clock (the client has no connection, so each batch request
// ends in its logged send failure, which the tests count): grants, the delayed and the deferred
// continuation, the idle watchdog, and the end of everything with its connection.
#include <orvalis/client/offline_resume.h>
#include <orvalis/client/offline_sync.h>
#include <orvalis/client/routing_state.h>
#include <orvalis/core/client_event.h>
#include <zadazi/binary/node.h>

#include "durability_fixture.h"
#include "internal/client_impl.h"

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
using testing::VirtualClient;
using zadazi::runtime::Task;

constexpr std::string_view kRequest = "Failed to send <ib><offline_batch count=200>: ";

struct ResumeRig : VirtualClient {
  std::shared_ptr<OfflineResumeState> state() { return client->impl().offline_resume.current(generation()); }
  void arm(std::uint64_t total) {
    client->routing().offline.total = total;
    ASSERT_TRUE(rt->run(arm_offline_resume(client, total)));
  }
  // One backlog stanza finished by the lane.
  void lane_item() {
    auto& progress = client->routing().offline;
    const auto processed = ++progress.processed;
    const auto total = progress.total.load();
    note_offline_lane_item(client, total > processed ? total - processed : 0, true);
    rt->run_until_idle();
  }
  std::uint64_t in_flight() {
    auto s = state();
    std::lock_guard lock(s->mutex);
    return s->in_flight;
  }
  std::uint64_t remaining() {
    auto s = state();
    std::lock_guard lock(s->mutex);
    return s->remaining;
  }
  void wait(std::chrono::milliseconds d) {
    rt->advance(d);
    rt->run_until_idle();
  }
};

TEST(OfflineResume, ASmallBacklogIsGrantedWholeAndAsksForNoMore) {
  ResumeRig r;
  r.arm(150);
  EXPECT_TRUE(r.logs.contains("Resume armed: total=150, requesting first batch of 200"));
  EXPECT_EQ(r.logs.count(kRequest), 1u);  // the request still says 200
  EXPECT_EQ(r.in_flight(), 150u);
  EXPECT_EQ(r.remaining(), 0u);
  r.lane_item();
  r.wait(100ms);
  EXPECT_EQ(r.logs.count(kRequest), 1u);
  EXPECT_EQ(r.in_flight(), 149u);
}

TEST(OfflineResume, ContinuationsFollowTheLaneAndWaitWhileTwoBatchesAreInFlight) {
  ResumeRig r;
  r.arm(1000);
  EXPECT_EQ(r.in_flight(), 200u);
  EXPECT_EQ(r.remaining(), 800u);
  // The first stanza of the batch: 100 ms later the next batch, since at most 200 are in flight.
  r.lane_item();
  r.wait(99ms);
  EXPECT_EQ(r.logs.count(kRequest), 1u);
  r.wait(1ms);
  EXPECT_EQ(r.logs.count(kRequest), 2u);
  EXPECT_TRUE(r.logs.contains("Continuation batch (count=200)"));
  EXPECT_EQ(r.in_flight(), 399u);
  EXPECT_EQ(r.remaining(), 600u);
  // The first stanza of that batch: too many in flight, the continuation waits for the lane.
  r.lane_item();
  r.wait(100ms);
  EXPECT_EQ(r.logs.count(kRequest), 2u);
  EXPECT_TRUE(r.logs.contains("Continuation batch (count=200) deferred until the lane catches up"));
  while (r.in_flight() > 201) r.lane_item();
  EXPECT_EQ(r.logs.count(kRequest), 2u);
  r.lane_item();  // down to 200: granted, and the deferred task asks
  EXPECT_EQ(r.logs.count(kRequest), 3u);
  EXPECT_TRUE(r.logs.contains("Deferred continuation batch (count=200) once the lane caught up"));
  EXPECT_EQ(r.in_flight(), 400u);  // never more than two batches
  EXPECT_EQ(r.remaining(), 400u);
}

TEST(OfflineResume, TheWatchdogCompletesAfterAFullIdleMinuteWithAnEmptyLane) {
  ResumeRig r;
  r.arm(500);
  r.client->routing().offline.processed = 7;
  // Progress inside each window keeps it waiting.
  r.wait(59s);
  r.lane_item();
  r.wait(1s);
  EXPECT_EQ(r.events->count(EventType::OfflineSyncFinished), 0u);
  // A stanza still in the lane does too.
  zadazi::binary::Node backlog = zadazi::binary::NodeBuilder("message").attrs({{"offline", "1"}}).build();
  zadazi::binary::Node live = zadazi::binary::NodeBuilder("message").build();
  EXPECT_FALSE(r.client->impl().offline_resume.admit(r.generation(), live).admitted());
  auto admission = r.client->impl().offline_resume.admit(r.generation(), backlog);
  ASSERT_TRUE(admission.admitted());
  r.wait(60s);
  r.wait(60s);
  EXPECT_EQ(r.events->count(EventType::OfflineSyncFinished), 0u);
  admission.release();
  r.wait(60s);
  EXPECT_TRUE(r.logs.contains("No offline stanza for 60s; completing the resume by timeout at 8 item(s)"));
  auto finished = r.events->wait_for(EventType::OfflineSyncFinished, 0ms);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->get<OfflineSyncFinishedEvent>()->processed, 8u);
  EXPECT_EQ(r.state()->progress.load(), UINT64_MAX);
  // Later stanzas cannot complete it again.
  r.lane_item();
  r.wait(120s);
  EXPECT_EQ(r.events->count(EventType::OfflineSyncFinished), 1u);
}

TEST(OfflineResume, ANewGenerationEndsTheOldFlowAndTheConnectionEndsItsTasks) {
  ResumeRig r;
  r.arm(1000);
  const auto old_generation = r.generation();
  (void)r.client->lifecycle().advance_generation();
  EXPECT_EQ(r.client->impl().offline_resume.current(r.generation()), nullptr);
  note_offline_lane_item(r.client, 900, true);  // nothing is current for the new generation
  r.wait(100ms);
  r.wait(60s);
  EXPECT_EQ(r.logs.count(kRequest), 1u);
  EXPECT_EQ(r.events->count(EventType::OfflineSyncFinished), 0u);
  EXPECT_NE(r.client->impl().offline_resume.current(old_generation), nullptr);  // still armed, but stale
  r.client->notify_connection_shutdown();
  r.rt->run_until_idle();
  EXPECT_EQ(r.rt->armed_timers(), 0u);
  r.client->impl().offline_resume.disarm();
  EXPECT_EQ(r.client->impl().offline_resume.current(old_generation), nullptr);
}

// A connect starts from a clean inbound state: the last connection's unfinished backlog is reported, its
// resume disarmed, and the done flag of a finished one cleared.
TEST(OfflineResume, AConnectStartsWithNoneOfTheLastBacklog) {
  ResumeRig r;
  r.arm(1000);
  auto first = r.rt->run(r.client->connect());  // the dial fails; the reset comes first
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_NE(first->error().kind(), LifecycleError::Kind::AlreadyConnected) << first->error().message();
  EXPECT_FALSE(r.client->impl().offline_resume.armed());
  EXPECT_TRUE(r.logs.contains("Offline resume interrupted at 0 of 1000 item(s)"));
  auto preview = r.events->wait_for(EventType::OfflineSyncPreview, 0ms);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->get<OfflineSyncPreviewEvent>()->total, 1000u);

  r.client->impl().offline_sync_done.store(true);
  (void)r.rt->run(r.client->connect());
  EXPECT_FALSE(offline_sync_done(*r.client));
  EXPECT_EQ(r.events->count(EventType::OfflineSyncPreview), 1u);
}

// The lane's release of one item: a batch held back while more than 200 were in flight is granted, once,
// by the release that brings the count to 200, and only then is the continuation woken.
TEST(OfflineResume, AReleaseGrantsTheDeferredBatchOnceAtTwoHundred) {
  struct Case {
    std::uint64_t in_flight, remaining;
    bool deferred;
    std::uint64_t in_flight_after, remaining_after;
    bool granted;
  };
  for (const auto& c : {Case{201, 500, true, 400, 300, true}, Case{202, 500, true, 201, 500, false},
                        Case{10, 0, true, 9, 0, false}, Case{150, 500, false, 149, 500, false},
                        Case{0, 0, false, 0, 0, false}}) {
    ResumeRig r;
    OfflineResumeState state(1, c.remaining);
    state.in_flight = c.in_flight;
    state.deferred = c.deferred;
    EXPECT_EQ(state.release_one(), c.granted) << c.in_flight;
    EXPECT_EQ(state.in_flight, c.in_flight_after) << c.in_flight;
    EXPECT_EQ(state.remaining, c.remaining_after) << c.in_flight;
    // Cleared by the release that brings the count to 200 or below, whether or not anything was left.
    const auto released = c.in_flight > 0 ? c.in_flight - 1 : 0;
    EXPECT_EQ(state.deferred, c.deferred && released > kOfflineInFlightLimit) << c.in_flight;
    std::optional<ResumeWake::Next> next;
    r.rt->spawn_detached([](std::shared_ptr<ResumeWake> w, std::optional<ResumeWake::Next>& out) -> Task<void> {
      out = co_await w->next();
    }(state.wake, next));
    r.rt->run_until_idle();
    EXPECT_EQ(next.has_value(), c.granted) << c.in_flight;
    state.wake->close();
    r.rt->run_until_idle();
  }
  // The next release after a grant only frees its slot.
  OfflineResumeState state(1, 500);
  state.in_flight = 201;
  state.deferred = true;
  EXPECT_TRUE(state.release_one());
  EXPECT_FALSE(state.release_one());
  EXPECT_EQ(state.in_flight, 399u);
  EXPECT_EQ(state.remaining, 300u);
}

}  // namespace
}  // namespace orvalis::client
