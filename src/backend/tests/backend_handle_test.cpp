// The window's handle on a backend: the stopped filter, the start gate, reports in order, the bounded exit.
#include "velmora/backend/backend_handle.h"

#include <gtest/gtest.h>

#include "velmora_test/temp_dir.h"

namespace velmora::backend {
namespace {

using namespace std::chrono_literals;

StartArgs args_in(const velmora_test::TempDir& dir) {
  StartArgs a;
  a.account_id = "1";
  a.archive_folder = dir / "account";
  a.attachments_folder = dir / "files";
  a.basic_key_store = true;
  a.blocking_threads = 2;
  return a;
}

TEST(CommandInbox, StoppedKeepsOnlyStopAndAClosedInboxDropsQuietly) {
  auto [tx, rx] = CommandInbox::make();
  (void)tx.send(WorkerCommand{WorkerCommand::SaveDraft{"a", "x"}});
  (void)tx.send(WorkerCommand{WorkerCommand::Stop{}});
  auto first = rx.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind(), WorkerCommand::Kind::SaveDraft);
  EXPECT_EQ(rx.try_receive()->kind(), WorkerCommand::Kind::Stop);
  EXPECT_FALSE(rx.try_receive());
  EXPECT_FALSE(rx.ended()) << "a sender is left";
  rx.close();
  EXPECT_FALSE(tx.send(WorkerCommand{WorkerCommand::Stop{}})) << "the receiver has gone";
}

TEST(CommandInbox, TheStreamEndsWhenTheLastSenderGoesAfterEverythingQueuedIsTaken) {
  auto [tx, rx] = CommandInbox::make();
  auto copy = tx;
  (void)copy.send(WorkerCommand{WorkerCommand::ReconnectNow{}});
  { auto gone = std::move(tx); }
  { auto gone = std::move(copy); }
  EXPECT_FALSE(rx.ended());
  EXPECT_TRUE(rx.try_receive());
  EXPECT_TRUE(rx.ended());
}

TEST(WorkerCommandKinds, NumbersAreTheCommandsIdentity) {
  EXPECT_EQ(static_cast<int>(WorkerCommand{WorkerCommand::Stop{}}.kind()), 171);
  EXPECT_EQ(static_cast<int>(WorkerCommand{WorkerCommand::SendText{}}.kind()), 11);
  EXPECT_EQ(static_cast<int>(WorkerCommand{WorkerCommand::MarkChatRead{}}.kind()), 25);
  EXPECT_EQ(static_cast<int>(WorkerCommand{WorkerCommand::StartOverWithNewArchive{}}.kind()), 169);
  EXPECT_EQ(static_cast<int>(WorkerCommand{WorkerCommand::SendOutcome{}}.kind()), 172);
  EXPECT_EQ(WorkerCommand{WorkerCommand::Unbuilt{WorkerCommand::Kind::InstallUpdate}}.kind(),
            WorkerCommand::Kind::InstallUpdate);
  EXPECT_EQ(static_cast<int>(WorkerReport{WorkerReport::Notice{"x"}}.kind()), 90);
  EXPECT_EQ(static_cast<int>(WorkerReport{WorkerReport::LinkState{}}.kind()), 8);
  EXPECT_TRUE(WorkerReport{WorkerReport::Chats{}}.about_chats());
  EXPECT_FALSE(WorkerReport{WorkerReport::Notice{}}.about_chats());
}

TEST(BackendHandle, AGateDroppedUnfiredEndsTheBackendWithoutOpeningTheArchive) {
  velmora_test::TempDir dir;
  auto handle = start(args_in(dir));
  handle.send(WorkerCommand{WorkerCommand::SaveDraft{"a", "b"}});
  handle.shut_down();
  EXPECT_FALSE(std::filesystem::exists(dir / "account" / "archive.db"));
  EXPECT_TRUE(handle.take_reports().empty());
  EXPECT_TRUE(wait_for_shutdown(handle, std::chrono::steady_clock::now())) << "already joined";
}

TEST(BackendHandle, WhileStoppedOnlyStopGetsThroughAndTheWorkerEndsInTime) {
  velmora_test::TempDir dir;
  auto handle = start(args_in(dir));
  handle.stopped = true;
  handle.fire_start_gate();
  // Without a client setup the worker reports the failed start after opening the archive.
  for (int i = 0; i < 3; ++i) handle.send(WorkerCommand{WorkerCommand::SaveDraft{"a", "b"}});
  handle.send(WorkerCommand{WorkerCommand::Stop{}});
  EXPECT_TRUE(wait_for_shutdown(handle, std::chrono::steady_clock::now() + 30s));
  EXPECT_TRUE(wait_for_shutdown(handle, std::chrono::steady_clock::now())) << "a second call returns at once";
  const auto reports = handle.take_reports();
  ASSERT_FALSE(reports.empty());
  bool failed = false;
  for (const auto& r : reports)
    if (const auto* l = std::get_if<WorkerReport::LinkState>(&r.payload))
      failed = failed || l->state.kind == LinkState::Kind::Failed;
  EXPECT_TRUE(failed);
  handle.send(WorkerCommand{WorkerCommand::ReconnectNow{}});  // after the end: dropped without error
}

}  // namespace
}  // namespace velmora::backend
