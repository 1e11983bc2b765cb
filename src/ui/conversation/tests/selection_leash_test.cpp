// The selection leash over a fixed viewport: which presses arm it, how positions outside are pulled in, and
// that pointer-gone events go only during a leashed drag.
#include "velmora/ui/conversation/selection_leash.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velmora::ui::conversation::leash_cases {
namespace {

namespace gui = platform::gui;
using namespace velmora::ui::conversation;

const gui::Rect kView{{100, 50}, {500, 450}};
constexpr float kGrab = 5;

gui::Event press(gui::Pos2 p, gui::PointerButton b = gui::PointerButton::Primary) {
  return gui::PointerButtonEvent{p, b, true, {}};
}
gui::Event release(gui::Pos2 p, gui::PointerButton b = gui::PointerButton::Primary) {
  return gui::PointerButtonEvent{p, b, false, {}};
}
gui::Event move(gui::Pos2 p) { return gui::PointerMovedEvent{p}; }
gui::Pos2 pos_of(const gui::Event& e) {
  if (const auto* m = std::get_if<gui::PointerMovedEvent>(&e)) return m->pos;
  return std::get<gui::PointerButtonEvent>(e).pos;
}

struct Leash {
  std::shared_ptr<app::LeashViewport> cell = std::make_shared<app::LeashViewport>();
  SelectionLeash plugin{cell};
  std::vector<gui::Event> run(std::vector<gui::Event> events) {
    plugin.leash(events, kView, kGrab);
    return events;
  }
};

TEST(SelectionLeash, PositionsOutsideAreClampedDuringADrag) {
  Leash l;
  auto out = l.run({press({200, 200}), move({20, 200}), move({900, 200}), move({200, 10}), move({200, 900}),
                    move({20, 900}), move({499, 449})});
  EXPECT_TRUE(l.plugin.drag_active());
  EXPECT_EQ(pos_of(out[1]), (gui::Pos2{102, 200}));
  EXPECT_EQ(pos_of(out[2]), (gui::Pos2{482, 200}));
  EXPECT_EQ(pos_of(out[3]), (gui::Pos2{200, 52}));
  EXPECT_EQ(pos_of(out[4]), (gui::Pos2{200, 448}));
  EXPECT_EQ(pos_of(out[5]), (gui::Pos2{102, 448}));
  // Inside the viewport, also within the margins, nothing moves.
  EXPECT_EQ(pos_of(out[6]), (gui::Pos2{499, 449}));
  // The drag carries over to the next frame; a release outside ends it at the clamp.
  out = l.run({move({200, 1000}), release({700, 1000}), move({700, 1000})});
  EXPECT_EQ(pos_of(out[0]), (gui::Pos2{200, 448}));
  EXPECT_EQ(pos_of(out[1]), (gui::Pos2{482, 448}));
  EXPECT_EQ(pos_of(out[2]), (gui::Pos2{700, 1000}));
  EXPECT_FALSE(l.plugin.drag_active());
}

TEST(SelectionLeash, PressesThatArmNothing) {
  const std::vector<gui::Pos2> presses{{500 - 16, 200}, {499, 200}, {100 + kGrab - 0.5f, 200}, {50, 200},
                                       {200, 460}};
  for (const auto p : presses) {
    Leash l;
    const auto out = l.run({press(p), move({900, 900})});
    EXPECT_FALSE(l.plugin.drag_active()) << p.x << "," << p.y;
    EXPECT_EQ(pos_of(out[1]), (gui::Pos2{900, 900}));
  }
  Leash edge;
  (void)edge.run({press({100 + kGrab, 200})});
  EXPECT_TRUE(edge.plugin.drag_active()) << "the band ends at the grab width";
  // Other buttons neither start nor end a drag.
  Leash other;
  (void)other.run({press({200, 200}, gui::PointerButton::Secondary)});
  EXPECT_FALSE(other.plugin.drag_active());
  (void)other.run({press({200, 200}), release({200, 200}, gui::PointerButton::Middle)});
  EXPECT_TRUE(other.plugin.drag_active());
  // A position that is not a number counts as outside.
  const auto out = other.run({move({std::nanf(""), 200})});
  EXPECT_EQ(pos_of(out[0]).x, 102);
}

TEST(SelectionLeash, PointerGoneIsDroppedOnlyWhileLeashed) {
  Leash l;
  auto out = l.run({gui::PointerGoneEvent{}});
  EXPECT_EQ(out.size(), 1u);
  out = l.run({gui::TextEvent{"kept"}, press({200, 200}), gui::PointerGoneEvent{}, move({1, 1}),
               gui::PointerGoneEvent{}, gui::TextEvent{"also kept"}});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(std::get<gui::TextEvent>(out[0]).text, "kept");
  EXPECT_TRUE(std::holds_alternative<gui::PointerButtonEvent>(out[1]));
  EXPECT_TRUE(std::holds_alternative<gui::PointerMovedEvent>(out[2]));
  EXPECT_EQ(std::get<gui::TextEvent>(out[3]).text, "also kept");
}

TEST(SelectionLeash, AnEmptyCellDisarmsAndLeavesTheInput) {
  Leash l;
  (void)l.run({press({200, 200})});
  ASSERT_TRUE(l.plugin.drag_active());
  gui::Context ctx;
  gui::RawInput raw;
  raw.events = {move({900, 900}), gui::PointerGoneEvent{}};
  l.plugin.input_hook(ctx, raw);
  EXPECT_FALSE(l.plugin.drag_active());
  ASSERT_EQ(raw.events.size(), 2u);
  EXPECT_EQ(pos_of(raw.events[0]), (gui::Pos2{900, 900}));
  // With the viewport stored, the hook leashes.
  store_leash_viewport(*l.cell, kView);
  raw.events = {press({200, 200}), move({900, 900})};
  l.plugin.input_hook(ctx, raw);
  EXPECT_EQ(pos_of(raw.events[1]), (gui::Pos2{482, 448}));
}

}  // namespace
}  // namespace velmora::ui::conversation::leash_cases
