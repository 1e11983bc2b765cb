// The media memory budget: room per side, closing, and reservations that grow, shrink, fail and give back.
#include "internal/memory_budget.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvalis::client {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
using Kind = media::MediaBufferError::Kind;

TEST(MemoryBudgetTest, AvailableRoomPerSide) {
  EXPECT_EQ(MemoryBudget().available(BudgetSide::Inbound), kMax);
  EXPECT_EQ(MemoryBudget::make(false, 10, 10).available(BudgetSide::Outbound), kMax);

  const MemoryBudget budget = MemoryBudget::make(true, 100, 50);
  auto in = budget.reservation(BudgetSide::Inbound);
  ASSERT_EQ(in.reserve(30, 30), 30u);
  EXPECT_EQ(budget.available(BudgetSide::Inbound), 70u);
  EXPECT_EQ(budget.available(BudgetSide::Outbound), 50u);
}

TEST(MemoryBudgetTest, AClosedBudgetFailsEvenWithoutLimits) {
  for (const bool limited : {false, true}) {
    const MemoryBudget budget = MemoryBudget::make(limited, 100, 100);
    budget.close();
    auto room = budget.available(BudgetSide::Inbound);
    ASSERT_FALSE(room) << limited;
    EXPECT_NE(room.error().message().find("media download cancelled"), std::string::npos) << room.error().message();
  }
}

TEST(MemoryBudgetTest, ReservationsAreClampedAndRefusedBelowTheirMinimum) {
  struct Case {
    std::uint64_t held_by_others;
    std::uint64_t minimum;
    std::uint64_t maximum;
    std::optional<std::uint64_t> granted;  // none: refused
  };
  const Case cases[] = {
      {0, 10, 40, 40},   // all it asks for
      {70, 10, 40, 30},  // what the others leave
      {90, 10, 40, 10},  // exactly the minimum
      {91, 10, 40, {}},  // not even the minimum
      {100, 0, 40, 0},   // nothing left, nothing needed
  };
  for (const Case& c : cases) {
    const MemoryBudget budget = MemoryBudget::make(true, 100, 0);
    auto others = budget.reservation(BudgetSide::Inbound);
    ASSERT_EQ(others.reserve(c.held_by_others, c.held_by_others), c.held_by_others);
    auto mine = budget.reservation(BudgetSide::Inbound);
    auto got = mine.reserve(c.minimum, c.maximum);
    if (c.granted) {
      ASSERT_TRUE(got) << c.held_by_others;
      EXPECT_EQ(*got, *c.granted);
      EXPECT_EQ(budget.available(BudgetSide::Inbound), 100 - c.held_by_others - *c.granted);
    } else {
      ASSERT_FALSE(got) << c.held_by_others;
      EXPECT_EQ(got.error(), media::MediaBufferError::memory_budget_exceeded(100));
      EXPECT_EQ(mine.bytes(), 0u);
      EXPECT_EQ(budget.available(BudgetSide::Inbound), 100 - c.held_by_others);
    }
  }
}

TEST(MemoryBudgetTest, ResizingMovesTheDifferenceAndDroppingGivesItBack) {
  const MemoryBudget budget = MemoryBudget::make(true, 100, 100);
  {
    auto r = budget.reservation(BudgetSide::Outbound);
    ASSERT_EQ(r.reserve(60, 60), 60u);
    ASSERT_EQ(r.reserve(20, 20), 20u);  // shrinks
    EXPECT_EQ(budget.available(BudgetSide::Outbound), 80u);
    ASSERT_EQ(r.reserve(20, 200), 100u);  // grows into its own bytes and the rest
    EXPECT_EQ(budget.available(BudgetSide::Outbound), 0u);
    auto moved = std::move(r);
    EXPECT_EQ(moved.bytes(), 100u);
  }
  EXPECT_EQ(budget.available(BudgetSide::Outbound), 100u);
}

TEST(MemoryBudgetTest, AnUnlimitedReservationTakesItsMaximum) {
  auto r = MemoryBudget().reservation(BudgetSide::Inbound);
  EXPECT_EQ(r.reserve(5, 1 << 20), std::uint64_t{1} << 20);
}

}  // namespace
}  // namespace orvalis::client
