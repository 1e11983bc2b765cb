// The writers of one collection take turns: a held collection is skipped, waited for (at most 450 seconds
// or the caller's deadline) or given up at once as the mode says; a release wakes the waiters and exactly
// one of them wins; a stale guard never removes a newer holder.
#include "orvalis/appstate/writer_registry.h"

#include <gtest/gtest.h>
#include <zadazi/runtime/test_runtime.h>

namespace orvalis::appstate {
namespace {

using namespace std::chrono_literals;
using zadazi::runtime::Task;

struct Waiter {
  std::optional<Reservation> result;
};

Task<void> reserve_into(std::shared_ptr<CollectionWriterRegistry> registry, zadazi::runtime::Runtime& rt,
                        std::optional<zadazi::runtime::TimePoint> deadline, ReserveMode mode,
                        std::shared_ptr<Waiter> out) {
  out->result.emplace(co_await registry->reserve(rt, deadline, WAPatchName::Regular, mode));
}

bool reserved(const std::optional<Reservation>& r) { return r && std::holds_alternative<CollectionWriterGuard>(*r); }
std::optional<bool> gave_up(const std::optional<Reservation>& r) {
  if (!r || !std::holds_alternative<NotReserved>(*r)) return std::nullopt;
  return std::get<NotReserved>(*r).gave_up;
}

struct WriterRegistryTest : ::testing::Test {
  std::shared_ptr<zadazi::runtime::TestRuntime> rt = std::make_shared<zadazi::runtime::TestRuntime>();
  std::shared_ptr<CollectionWriterRegistry> registry = std::make_shared<CollectionWriterRegistry>();

  CollectionWriterGuard hold(WriterKind kind) {
    auto held = registry->try_reserve(WAPatchName::Regular, kind);
    EXPECT_TRUE(std::holds_alternative<CollectionWriterGuard>(held));
    return std::move(std::get<CollectionWriterGuard>(held));
  }
  std::shared_ptr<Waiter> start(ReserveMode mode, std::optional<zadazi::runtime::TimePoint> deadline = std::nullopt) {
    auto w = std::make_shared<Waiter>();
    rt->spawn_detached(reserve_into(registry, *rt, deadline, mode, w));
    rt->run_until_idle();
    return w;
  }
};

TEST_F(WriterRegistryTest, ModesAgainstTheHoldersKind) {
  auto sync = hold(WriterKind::Sync);
  EXPECT_EQ(gave_up(start(ReserveMode::SkipIfSyncing)->result), std::optional<bool>(false));
  EXPECT_EQ(gave_up(start(ReserveMode::NoWait)->result), std::optional<bool>(true));
  sync.release();

  auto patch = hold(WriterKind::PatchSend);
  EXPECT_EQ(gave_up(start(ReserveMode::NoWait)->result), std::optional<bool>(true));
  auto waiting = start(ReserveMode::SkipIfSyncing);
  EXPECT_FALSE(waiting->result) << "a PatchSend holder is waited for";
  rt->advance(449s);
  EXPECT_FALSE(waiting->result);
  rt->advance(1s);
  EXPECT_EQ(gave_up(waiting->result), std::optional<bool>(true)) << "after 450 seconds";
  EXPECT_TRUE(registry->is_held(WAPatchName::Regular));
}

TEST_F(WriterRegistryTest, TheDeadlineShortensTheWait) {
  auto held = hold(WriterKind::Sync);
  auto soon = start(ReserveMode::Wait, rt->now() + 10s);
  rt->advance(9s);
  EXPECT_FALSE(soon->result);
  rt->advance(1s);
  EXPECT_EQ(gave_up(soon->result), std::optional<bool>(true));

  auto passed = start(ReserveMode::Wait, rt->now() - 1s);
  rt->advance(0s);
  EXPECT_EQ(gave_up(passed->result), std::optional<bool>(true)) << "a zero wait limit";
}

TEST_F(WriterRegistryTest, AReleaseLetsExactlyOneWaiterIn) {
  auto held = hold(WriterKind::Sync);
  auto a = start(ReserveMode::Wait);
  auto b = start(ReserveMode::Wait);
  held.release();
  rt->run_until_idle();
  EXPECT_NE(reserved(a->result), reserved(b->result)) << "one of the two";
  auto& loser = reserved(a->result) ? b : a;
  EXPECT_FALSE(loser->result) << "the other keeps waiting";
  rt->advance(450s);
  EXPECT_EQ(gave_up(loser->result), std::optional<bool>(true));
}

TEST_F(WriterRegistryTest, AStaleGuardLeavesTheNewerHolder) {
  auto first = hold(WriterKind::Sync);
  auto waiting = start(ReserveMode::Wait);
  auto moved = std::move(first);
  moved.release();
  rt->run_until_idle();
  ASSERT_TRUE(reserved(waiting->result));
  const auto newer = std::get<CollectionWriterGuard>(*waiting->result).ticket();
  // A guard carrying the old ticket: its release changes nothing but still wakes the listeners.
  CollectionWriterGuard stale(registry, 0, WAPatchName::Regular);
  stale.release();
  EXPECT_TRUE(registry->is_held(WAPatchName::Regular));
  auto again = registry->try_reserve(WAPatchName::Regular, WriterKind::PatchSend);
  EXPECT_EQ(std::get<WriterKind>(again), WriterKind::Sync);
  EXPECT_GT(newer, 0u);
}

TEST(SyncScope, ARetiredScopeWinsOverAnExpiredOne) {
  SyncScope scope{zadazi::runtime::TimePoint(5s), 3};
  EXPECT_EQ(scope.lapse(3, zadazi::runtime::TimePoint(1s)), std::nullopt);
  EXPECT_EQ(scope.lapse(3, zadazi::runtime::TimePoint(5s)), std::optional<ScopeLapse>(ScopeLapse::Expired));
  EXPECT_EQ(scope.lapse(4, zadazi::runtime::TimePoint(9s)), std::optional<ScopeLapse>(ScopeLapse::Retired));
  EXPECT_EQ(scope_lapse_name(ScopeLapse::Retired), "Retired");
  EXPECT_EQ(writer_kind_name(WriterKind::PatchSend), "PatchSend");
}

}  // namespace
}  // namespace orvalis::appstate
