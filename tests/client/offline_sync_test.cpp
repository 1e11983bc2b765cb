// The end of offline sync on the virtual clock: one publication per generation after the tail commit,
// stale and duplicate completions, a tail overtaken by a reconnect, the 60 s wait with its forced end, and
// a backlog interrupted by teardown.
#include <orvalis/client/offline_sync.h>
#include <orvalis/client/routing_state.h>
#include <orvalis/core/client_event.h>

#include "durability_fixture.h"

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
using testing::VirtualClient;
using zadazi::runtime::Task;

std::shared_ptr<bool> start_wait(VirtualClient& v) {
  auto returned = std::make_shared<bool>(false);
  v.rt->spawn_detached([](std::shared_ptr<Client> c, std::shared_ptr<bool> r) -> Task<void> {
    co_await wait_offline_sync(c);
    *r = true;
  }(v.client, returned));
  v.rt->run_until_idle();
  return returned;
}

TEST(OfflineSync, OneFinishPerGenerationAfterTheTailCommit) {
  VirtualClient v;
  v.batch->entries = 3;
  v.batch->drain_mode = true;
  auto waiting = start_wait(v);
  EXPECT_FALSE(*waiting);
  ASSERT_TRUE(v.rt->run(complete_offline_sync(v.client, v.generation(), 3)));
  ASSERT_TRUE(v.rt->run(complete_offline_sync(v.client, v.generation(), 9)));  // claimed already: silent
  EXPECT_TRUE(*waiting);
  EXPECT_TRUE(offline_sync_done(*v.client));
  EXPECT_EQ(v.events->count(EventType::OfflineSyncFinished), 1u);
  auto finished = v.events->wait_for(EventType::OfflineSyncFinished, 0ms);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->get<OfflineSyncFinishedEvent>()->processed, 3u);
  EXPECT_EQ(v.batch->committed_entries, 3);
  EXPECT_EQ(v.batch->left_drain, 1);
  EXPECT_GE(v.batch->receipts_flushed, 1);
  EXPECT_EQ(v.batch->receipts_dropped, 0);
  // Done: a later wait returns at once.
  EXPECT_TRUE(*start_wait(v));
}

TEST(OfflineSync, ACompletionForARetiredGenerationChangesNothing) {
  VirtualClient v;
  (void)v.client->lifecycle().advance_generation();
  ASSERT_TRUE(v.rt->run(complete_offline_sync(v.client, 0, 1)));
  EXPECT_TRUE(v.logs.contains("Ignoring a completion for generation 0 on a newer connection"));
  EXPECT_FALSE(offline_sync_done(*v.client));
  EXPECT_EQ(v.events->count(EventType::OfflineSyncFinished), 0u);
}

TEST(OfflineSync, ATailThatIsNotDurableDropsTheWithheldReceipts) {
  VirtualClient v;
  v.batch->entries = 2;
  v.batch->drain_mode = true;
  v.batch->commit_ok = false;
  ASSERT_TRUE(v.rt->run(complete_offline_sync(v.client, v.generation(), 2)));
  EXPECT_TRUE(offline_sync_done(*v.client));
  EXPECT_EQ(v.events->count(EventType::OfflineSyncFinished), 1u);
  EXPECT_EQ(v.batch->receipts_dropped, 1);
  EXPECT_EQ(v.batch->receipts_flushed, 0);
  EXPECT_EQ(v.batch->deferrals, 1);
  EXPECT_TRUE(v.logs.contains("tail commit not durable; dropping buffered offline receipts so the server redelivers"));
}

TEST(OfflineSync, AReconnectDuringTheTailLeavesTheNewConnectionAlone) {
  VirtualClient v;
  v.batch->entries = 1;
  v.batch->hang = true;
  ASSERT_TRUE(v.rt->run(complete_offline_sync(v.client, v.generation(), 1)));
  (void)v.client->lifecycle().advance_generation();
  v.batch->release.notify_all();
  v.rt->run_until_idle();
  EXPECT_TRUE(v.logs.contains("connection generation changed during the tail commit; leaving the new"));
  EXPECT_FALSE(offline_sync_done(*v.client));
  EXPECT_EQ(v.events->count(EventType::OfflineSyncFinished), 0u);
}

TEST(OfflineSync, TheWaitForcesTheEndAfterSixtySeconds) {
  struct Row {
    std::uint64_t processed;
    std::uint32_t published;
  };
  for (const Row row : {Row{123, 123}, Row{5'000'000'000ULL, 2'147'483'647u}}) {
    VirtualClient v;
    v.client->routing().offline.total = 6'000'000'000ULL;
    v.client->routing().offline.processed = row.processed;
    auto waiting = start_wait(v);
    v.rt->advance(59s);
    v.rt->run_until_idle();
    EXPECT_FALSE(*waiting);
    v.rt->advance(1s);
    v.rt->run_until_idle();
    EXPECT_TRUE(*waiting);
    EXPECT_TRUE(v.logs.contains("Offline sync timed out after 60s (processed " + std::to_string(row.processed) +
                                " of 6000000000 items); marking sync complete"));
    auto finished = v.events->wait_for(EventType::OfflineSyncFinished, 0ms);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->get<OfflineSyncFinishedEvent>()->processed, row.published);
  }
}

TEST(OfflineSync, TheWaitEndsWithoutACompletionWhenItsConnectionGoes) {
  {
    VirtualClient v;
    auto waiting = start_wait(v);
    v.client->notify_connection_shutdown();
    v.rt->run_until_idle();
    EXPECT_TRUE(*waiting);
    EXPECT_TRUE(v.logs.contains("Offline sync wait ended with its connection (generation 0 -> 0)"));
  }
  {
    VirtualClient v;
    auto waiting = start_wait(v);
    (void)v.client->lifecycle().advance_generation();
    v.rt->advance(60s);
    v.rt->run_until_idle();
    EXPECT_TRUE(*waiting);
    EXPECT_TRUE(v.logs.contains("Offline sync timeout ignored: connection generation changed or disconnected"));
    EXPECT_EQ(v.events->count(EventType::OfflineSyncFinished), 0u);
  }
}

TEST(OfflineSync, AForcedEndGivesUpOnATailThatNeverFinishes) {
  VirtualClient v;
  v.batch->entries = 1;
  v.batch->hang = true;
  auto waiting = start_wait(v);
  v.rt->advance(60s);
  v.rt->run_until_idle();
  EXPECT_FALSE(*waiting);
  for (int i = 0; i < 59; ++i) {
    v.rt->advance(1s);
    v.rt->run_until_idle();
  }
  EXPECT_FALSE(*waiting);
  v.rt->advance(1s);
  v.rt->run_until_idle();
  EXPECT_TRUE(*waiting);
  EXPECT_TRUE(v.logs.contains("Drain finisher still running 60s after the offline sync timeout; proceeding without it"));
}

TEST(OfflineSync, TeardownEndsAnInterruptedBacklogAndALateFinishIsRefused) {
  VirtualClient v;
  auto& progress = v.client->routing().offline;
  progress.active = true;
  progress.total = 10;
  progress.processed = 4;
  note_interrupted_offline_resume(*v.client, 0);
  EXPECT_TRUE(v.logs.contains("Offline resume interrupted at 4 of 10 item(s); the undelivered backlog was never acked"));
  auto preview = v.events->wait_for(EventType::OfflineSyncPreview, 0ms);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->get<OfflineSyncPreviewEvent>()->processed, 4u);
  EXPECT_EQ(preview->get<OfflineSyncPreviewEvent>()->total, 10u);
  EXPECT_FALSE(progress.active);
  // Nothing was active any more: a second note publishes nothing.
  note_interrupted_offline_resume(*v.client, 0);
  EXPECT_EQ(v.events->count(EventType::OfflineSyncPreview), 1u);

  finish_offline_sync(*v.client, 0, 4, TailResult::Durable);
  EXPECT_TRUE(v.logs.contains("Drain of generation 0 was already ended by its teardown; leaving live state alone"));
  EXPECT_FALSE(offline_sync_done(*v.client));
  EXPECT_EQ(v.events->count(EventType::OfflineSyncFinished), 0u);
}

TEST(OfflineSync, GenerationMarkersOnlyRise) {
  std::atomic<std::uint64_t> marker{0};
  EXPECT_TRUE(raise_generation_marker(marker, 0));
  EXPECT_EQ(marker, 1u);
  EXPECT_FALSE(raise_generation_marker(marker, 0));
  EXPECT_TRUE(raise_generation_marker(marker, 5));
  EXPECT_FALSE(raise_generation_marker(marker, 2));
  EXPECT_EQ(marker, 6u);
  EXPECT_TRUE(raise_generation_marker(marker, UINT64_MAX));  // saturates
  EXPECT_EQ(marker, UINT64_MAX);
  EXPECT_FALSE(raise_generation_marker(marker, UINT64_MAX));
}

}  // namespace
}  // namespace orvalis::client
