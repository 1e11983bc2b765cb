#include <gtest/gtest.h>

#include <vector>

#include "velmora/ui/focus.h"

namespace velmora::ui {
namespace {

namespace gui = platform::gui;

TEST(FocusSlot, ComparesPayloadsOnlyWhereTheTagCarriesOne) {
  EXPECT_EQ(FocusSlot::of(3, 1), FocusSlot::of(3, 2));
  EXPECT_LT(FocusSlot::of(5, 1), FocusSlot::of(5, 2));
  EXPECT_LT(FocusSlot::of(6, 1ull << 40), FocusSlot::of(6, 1ull << 41));
  EXPECT_EQ(FocusSlot::of(10, 7), FocusSlot::of(10, 7 + (1ull << 32))) << "32-bit payload";
  EXPECT_EQ(FocusSlot::of(17, 4), FocusSlot::of(17, 4 + 256)) << "one-byte payload";
  EXPECT_LT(FocusSlot::of(37, 1), FocusSlot::of(37, 9));
  EXPECT_LT(FocusSlot::of(4, 99), FocusSlot::of(5, 0)) << "tag first";
}

std::vector<TabEntry> entries(std::initializer_list<FocusSlot> slots) {
  std::vector<TabEntry> out;
  std::uint64_t n = 1;
  for (FocusSlot s : slots) out.push_back({s, gui::Id::from_value(n++)});
  return out;
}

TEST(FocusSlot, NextSlotWalksWrapsAndStepsFromAMissingSlot) {
  // Ids 1..4 hold slots 3, (17, 2), (17, 6), 25.
  const auto list = entries({FocusSlot::of(3), FocusSlot::of(17, 2), FocusSlot::of(17, 6), FocusSlot::of(25)});
  using K = TabRequest::Kind;
  struct Case {
    const char* what;
    TabRequest request;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"no request", {K::None, {}, 1}, std::nullopt},
      {"Tab from nothing goes to the first", {K::NoCurrentSlot, {}, 1}, 1},
      {"Shift+Tab from nothing goes to the last", {K::NoCurrentSlot, {}, -1}, 4},
      {"Tab from the last wraps", {K::Slot, FocusSlot::of(25), 1}, 1},
      {"Shift+Tab from the first wraps", {K::Slot, FocusSlot::of(3), -1}, 4},
      {"two Tabs", {K::Slot, FocusSlot::of(3), 2}, 3},
      {"Tab from a row that scrolled away", {K::Slot, FocusSlot::of(17, 4), 1}, 3},
      {"Shift+Tab from a row that scrolled away", {K::Slot, FocusSlot::of(17, 4), -1}, 2},
      {"Tab from before every slot", {K::Slot, FocusSlot::of(1), 1}, 1},
      {"Shift+Tab from before every slot", {K::Slot, FocusSlot::of(1), -1}, 4},
      {"Tab from after every slot", {K::Slot, FocusSlot::of(30), 1}, 1},
      {"a big step", {K::Slot, FocusSlot::of(3), -9}, 4},
  };
  for (const Case& c : cases) {
    auto got = next_focus_slot(list, c.request);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.what;
      EXPECT_EQ(got->value(), *c.expected) << c.what;
    } else {
      EXPECT_FALSE(got.has_value()) << c.what;
    }
  }
  EXPECT_FALSE(next_focus_slot({}, {K::NoCurrentSlot, {}, 1}).has_value()) << "no entries";
}

}  // namespace
}  // namespace velmora::ui
