// The window's side of a worker: commands in order, reports taken whole, and a stopped worker that takes
// only Stop.
#include "velmora/backend/backend_handle.h"

#include <gtest/gtest.h>

namespace velmora::backend {
namespace {

TEST(BackendHandleTest, CommandsArriveInOrderAndReportsAreTakenWhole) {
  auto [handle, worker] = BackendHandle::make();
  int woken = 0;
  handle.set_window_waker([&] { ++woken; });
  handle.send(command::SendPresence{true});
  handle.send(command::SaveDraft{"a@s.whatsapp.net", "hi"});
  auto commands = worker.take_commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(std::get<command::SendPresence>(commands[0]).available, true);
  EXPECT_EQ(std::get<command::SaveDraft>(commands[1]).text, "hi");
  EXPECT_TRUE(worker.take_commands().empty());

  EXPECT_TRUE(handle.drain_reports().empty());
  worker.report(WorkerReport{report::ChatDeleted{"x"}});
  worker.report(WorkerReport{report::Notice{"n"}});
  EXPECT_EQ(woken, 2);
  auto reports = handle.drain_reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].kind(), WorkerReport::Kind::ChatDeleted);
  EXPECT_EQ(reports[1].kind(), WorkerReport::Kind::Notice);
  EXPECT_TRUE(handle.drain_reports().empty());
}

TEST(BackendHandleTest, AStoppedWorkerTakesOnlyStop) {
  auto [handle, worker] = BackendHandle::make();
  worker.mark_stopped();
  EXPECT_TRUE(handle.stopped());
  handle.send(command::SendPresence{true});
  handle.send(command::Stop{});
  auto commands = worker.take_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<command::Stop>(commands[0]));
}

}  // namespace
}  // namespace velmora::backend
