// Scripted interaction on a headless context: synthetic input, real passes.
#include "platform/gui/layout/ui.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/gui/layout/containers.h"
#include "platform/gui/layout/scroll_area.h"

namespace platform::gui {
namespace {

constexpr Rect kScreen{{0, 0}, {400, 300}};

class Screen {
 public:
  using Build = std::function<void(Ui&)>;

  FullOutput frame(const Build& build, std::vector<Event> events = {}, Modifiers mods = {}) {
    RawInput raw;
    raw.screen_rect = kScreen;
    raw.time = time;
    raw.modifiers = mods;
    raw.events = std::move(events);
    time += 1.0 / 60.0;
    ++frames;
    return ctx.run(std::move(raw), [&](Context& c) {
      Ui ui(c, LayerId::background(), Id::make("root"), kScreen, kScreen);
      build(ui);
    });
  }
  void click(const Build& build, Pos2 p, PointerButton b = PointerButton::Primary) {
    frame(build, {PointerMovedEvent{p}, PointerButtonEvent{p, b, true, {}}});
    frame(build, {PointerButtonEvent{p, b, false, {}}});
  }
  void key(const Build& build, Key k, Modifiers m = {}) {
    frame(build, {KeyEvent{k, std::nullopt, true, false, m}}, m);
  }

  Context ctx;
  double time = 1.0;
  int frames = 0;
};

TEST(Layout, TopDownLeftToRightAndRightToLeftPlacement) {
  Screen s;
  Rect a, b, c, d, e;
  s.frame([&](Ui& ui) {
    ui.spacing_mut().item_spacing = {10, 5};
    a = ui.allocate_space({50, 20});
    b = ui.allocate_space({30, 10});
    ui.horizontal([&](Ui& row) {
      c = row.allocate_space({40, 10});
      d = row.allocate_space({40, 30});
    });
    ui.with_layout(Layout::right_to_left(Align::Min), [&](Ui& r) { e = r.allocate_space({25, 10}); });
  });
  EXPECT_EQ(a, (Rect{{0, 0}, {50, 20}}));
  EXPECT_EQ(b, (Rect{{0, 25}, {30, 35}}));
  EXPECT_FLOAT_EQ(c.min.y, 40 + (18 - 10) / 2.0f) << "centred across the row";
  EXPECT_FLOAT_EQ(d.min.x, 50);
  EXPECT_EQ(e.max.x, 400) << "right to left starts at the right edge";
  Rect centred;
  s.frame([&](Ui& ui) {
    ui.with_layout(Layout::top_down(Align::Center), [&](Ui& u) { centred = u.allocate_space({100, 10}); });
  });
  EXPECT_FLOAT_EQ(centred.center().x, 200);
}

TEST(Interaction, ClicksDoubleClicksAndSecondaryClicks) {
  Screen s;
  Response r;
  auto build = [&](Ui& ui) { r = ui.allocate_exact_size({100, 40}, Sense::click_only()).second; };
  s.frame(build);
  s.frame(build, {PointerMovedEvent{{50, 20}}});
  EXPECT_TRUE(r.hovered);
  s.frame(build, {PointerButtonEvent{{50, 20}, PointerButton::Primary, true, {}}});
  EXPECT_TRUE(r.is_pointer_button_down_on);
  EXPECT_FALSE(r.clicked);
  s.frame(build, {PointerButtonEvent{{50, 20}, PointerButton::Primary, false, {}}});
  EXPECT_TRUE(r.clicked);
  s.click(build, {50, 20});
  EXPECT_TRUE(r.double_clicked);
  s.time += 1;
  s.click(build, {50, 20}, PointerButton::Secondary);
  EXPECT_TRUE(r.secondary_clicked);
  EXPECT_FALSE(r.clicked);
  // Released outside: no click.
  s.frame(build, {PointerMovedEvent{{50, 20}}, PointerButtonEvent{{50, 20}, PointerButton::Primary, true, {}}});
  s.frame(build, {PointerMovedEvent{{300, 200}}, PointerButtonEvent{{300, 200}, PointerButton::Primary, false, {}}});
  EXPECT_FALSE(r.clicked);
  // Disabled widgets hover but never click.
  auto disabled = [&](Ui& ui) {
    ui.disable();
    r = ui.allocate_exact_size({100, 40}, Sense::click_only()).second;
  };
  s.click(disabled, {50, 20});
  EXPECT_FALSE(r.clicked);
  EXPECT_TRUE(r.hovered);
}

TEST(Interaction, TheWidgetOnTopTakesTheClick) {
  Screen s;
  Response row, inner;
  auto build = [&](Ui& ui) {
    Rect r{{0, 0}, {200, 40}};
    row = ui.interact(r, Id::make("row"), Sense::click_only());
    inner = ui.interact({{150, 5}, {190, 35}}, Id::make("inner"), Sense::click_only());
  };
  s.frame(build);
  s.click(build, {170, 20});
  EXPECT_TRUE(inner.clicked);
  EXPECT_FALSE(row.clicked);
  s.time += 1;
  s.click(build, {50, 20});
  EXPECT_TRUE(row.clicked);
  EXPECT_FALSE(inner.clicked);
}

TEST(Interaction, AWidgetFollowedByAChildContainerKeepsItsClick) {
  // The first widget's auto id and the first child's id once were the same, so the child's hover
  // registration replaced the widget's and the widget never took a click.
  Screen s;
  Response button;
  auto build = [&](Ui& ui) {
    ui.allocate_ui_with_layout({300, 40}, Layout::left_to_right(Align::Center), [&](Ui& row) {
      button = row.allocate_exact_size({36, 36}, Sense::click_only()).second;
      row.allocate_ui_with_layout({100, 36}, Layout::top_down(Align::Min), [](Ui& col) {
        (void)col.allocate_exact_size({100, 30}, Sense::hover());
      });
    });
  };
  s.frame(build);
  s.click(build, {18, 18});
  EXPECT_TRUE(button.clicked);
}

TEST(Interaction, DragsReportStartDeltaAndStop) {
  Screen s;
  Response r;
  std::vector<std::string> seen;
  auto build = [&](Ui& ui) {
    r = ui.allocate_exact_size({100, 100}, Sense::drag_only()).second;
    if (r.drag_started) seen.push_back("start");
    if (r.dragged) seen.push_back("drag " + std::to_string(int(r.drag_delta.x)));
    if (r.drag_stopped) seen.push_back("stop");
  };
  s.frame(build);
  s.frame(build, {PointerMovedEvent{{10, 10}}, PointerButtonEvent{{10, 10}, PointerButton::Primary, true, {}}});
  s.frame(build, {PointerMovedEvent{{13, 10}}});  // under the click threshold
  s.frame(build, {PointerMovedEvent{{30, 10}}});
  s.frame(build, {PointerMovedEvent{{40, 12}}});
  s.frame(build, {PointerButtonEvent{{40, 12}, PointerButton::Primary, false, {}}});
  EXPECT_EQ(seen, (std::vector<std::string>{"start", "drag 17", "drag 10", "stop"}));
  EXPECT_FALSE(r.dragged);
}

TEST(Interaction, TabWalksFocusInLayoutOrderAndWraps) {
  Screen s;
  std::vector<Id> ids = {Id::make("a"), Id::make("b"), Id::make("c")};
  auto build = [&](Ui& ui) {
    for (Id id : ids) ui.interact(ui.allocate_space({50, 20}), id, Sense::click_only());
  };
  s.frame(build);
  s.key(build, Key::Tab);
  EXPECT_EQ(s.ctx.focused(), ids[0]) << "Tab with nothing focused starts at the first widget";
  s.frame(build);
  s.key(build, Key::Tab);
  EXPECT_EQ(s.ctx.focused(), ids[1]);
  s.key(build, Key::Tab);
  s.key(build, Key::Tab);
  s.frame(build);
  EXPECT_EQ(s.ctx.focused(), ids[0]) << "past the last one it wraps";
  s.key(build, Key::Tab, Modifiers::shift_only());
  s.frame(build);
  EXPECT_EQ(s.ctx.focused(), ids[2]) << "Shift+Tab from the first goes to the last";
  s.key(build, Key::Tab, Modifiers::shift_only());
  EXPECT_EQ(s.ctx.focused(), ids[1]);
  // Space activates the focused widget; a press elsewhere clears focus.
  Response b;
  auto with_b = [&](Ui& ui) {
    for (Id id : ids) {
      Response r = ui.interact(ui.allocate_space({50, 20}), id, Sense::click_only());
      if (id == ids[1]) b = r;
    }
  };
  s.key(with_b, Key::Space);
  EXPECT_TRUE(b.clicked);
  s.click(with_b, {300, 250});
  EXPECT_EQ(s.ctx.focused(), std::nullopt);
  // No Tab navigation in a pass that turned it off.
  s.ctx.request_focus(ids[0]);
  s.frame(build);
  s.frame(
      [&](Ui& ui) {
        ui.ctx().set_focus_direction_none();
        build(ui);
      },
      {KeyEvent{Key::Tab, std::nullopt, true, false, {}}});
  EXPECT_EQ(s.ctx.focused(), ids[0]);
}

TEST(Interaction, ConsumeKeyRule) {
  struct Case {
    const char* label;
    Modifiers asked;
    Modifiers held;
    bool consumed;
  } cases[] = {
      {"plain asks plain", {}, {}, true},
      {"extra shift is ignored", {}, Modifiers::shift_only(), true},
      {"extra alt is ignored", {}, Modifiers::alt_only(), true},
      {"ctrl must not be held unasked", {}, Modifiers::ctrl_only(), false},
      {"ctrl asked and held", Modifiers::ctrl_only(), Modifiers::ctrl_only(), true},
      {"ctrl asked, not held", Modifiers::ctrl_only(), {}, false},
      {"shift asked, not held", Modifiers::shift_only(), {}, false},
  };
  for (const auto& c : cases) {
    Screen s;
    bool consumed = false;
    size_t left = 0;
    s.frame(
        [&](Ui& ui) {
          consumed = ui.ctx().consume_key(c.asked, Key::K);
          left = ui.ctx().input_mut([](InputState& i) { return i.events().size(); });
        },
        {KeyEvent{Key::K, std::nullopt, true, false, c.held}, KeyEvent{Key::K, std::nullopt, true, true, c.held},
         KeyEvent{Key::K, std::nullopt, false, false, c.held}});
    EXPECT_EQ(consumed, c.consumed) << c.label;
    EXPECT_EQ(left, c.consumed ? 1u : 3u) << c.label << ": every matching press goes, the release stays";
  }
}

TEST(Containers, ModalClosesOnBackdropClickOrPlainEscapeWhenTopmost) {
  Screen s;
  bool open = true, inner_open = false;
  ModalOutput outer, inner;
  Response inside;
  auto build = [&](Ui& ui) {
    if (open) {
      outer = Modal(Id::make("outer")).show(ui.ctx(), [&](Ui& m) {
        inside = m.allocate_exact_size({120, 60}, Sense::click_only()).second;
      });
      if (outer.should_close) open = false;
    }
    if (inner_open) {
      inner = Modal(Id::make("inner")).show(ui.ctx(), [&](Ui& m) { m.allocate_space({60, 30}); });
      if (inner.should_close) inner_open = false;
    }
  };
  s.frame(build);
  s.frame(build);
  // A click on the content does not close it; one on the backdrop does.
  s.click(build, inside.rect.center());
  EXPECT_TRUE(open);
  EXPECT_TRUE(inside.clicked);
  s.time += 1;
  s.click(build, {5, 5});
  EXPECT_FALSE(open);
  // Escape: only plain, only the topmost modal, only without a popup, and consumed only then.
  open = true;
  inner_open = true;
  s.frame(build);
  s.frame(build);
  s.key(build, Key::Escape, Modifiers::ctrl_only());
  EXPECT_TRUE(open && inner_open) << "not a plain Escape";
  s.key(build, Key::Escape);
  EXPECT_TRUE(open);
  EXPECT_FALSE(inner_open) << "the topmost closes first";
  s.frame(build);
  open_popup(s.ctx, Id::make("some popup"));
  bool escape_left = false;
  s.frame(
      [&](Ui& ui) {
        build(ui);
        escape_left = ui.ctx().input_mut([](InputState& i) { return i.key_pressed(Key::Escape); });
      },
      {KeyEvent{Key::Escape, std::nullopt, true, false, {}}});
  EXPECT_TRUE(open) << "a popup is open";
  EXPECT_TRUE(escape_left) << "and the Escape is left for it";
  close_popup(s.ctx);
  s.key(build, Key::Escape);
  EXPECT_FALSE(open);
}

TEST(Containers, PopupsCloseOnOutsidePressOrEscape) {
  Screen s;
  Id popup = Id::make("menu");
  Response opener, item;
  bool shown = false;
  auto build = [&](Ui& ui) {
    opener = ui.allocate_exact_size({80, 20}, Sense::click_only()).second;
    if (opener.clicked) toggle_popup(ui.ctx(), popup);
    shown = popup_below_widget(ui, popup, opener, [&](Ui& m) {
      item = m.allocate_exact_size({100, 20}, Sense::click_only()).second;
      if (item.clicked) close_enclosing_menu(m);
    });
  };
  s.frame(build);
  s.click(build, {40, 10});
  EXPECT_TRUE(is_popup_open(s.ctx, popup));
  s.frame(build);
  EXPECT_TRUE(shown);
  EXPECT_GE(item.rect.min.y, opener.rect.max.y) << "below its widget";
  // A press inside keeps it; choosing the item closes it from inside.
  s.time += 1;
  s.click(build, item.rect.center());
  EXPECT_FALSE(is_popup_open(s.ctx, popup));
  s.time += 1;
  s.click(build, {40, 10});
  s.frame(build);
  s.time += 1;
  s.click(build, {300, 250});
  EXPECT_FALSE(is_popup_open(s.ctx, popup)) << "a press outside closes it";
  s.time += 1;
  s.click(build, {40, 10});
  s.key(build, Key::Escape);
  EXPECT_FALSE(any_popup_open(s.ctx));
}

TEST(Containers, ContextMenuOpensAtThePointer) {
  Screen s;
  Response target;
  bool shown = false;
  Rect item_rect;
  auto build = [&](Ui& ui) {
    target = ui.allocate_exact_size({200, 100}, Sense::click_only()).second;
    shown = context_menu(target, [&](Ui& m) { item_rect = m.allocate_space({80, 20}); });
  };
  s.frame(build);
  s.click(build, {60, 50}, PointerButton::Secondary);
  s.frame(build);
  EXPECT_TRUE(shown);
  EXPECT_NEAR(item_rect.min.x, 60 + s.ctx.style().spacing.menu_margin.left, 1.0f);
}

std::function<void(Ui&)> rows(size_t n, std::vector<Response>* out = nullptr) {
  return [n, out](Ui& ui) {
    for (size_t i = 0; i < n; ++i) {
      Response r = ui.allocate_exact_size({100, 20}, Sense::click_only()).second;
      if (out) out->push_back(r);
    }
  };
}

TEST(Containers, ScrollAreaWheelDragAndLimits) {
  Screen s;
  ScrollAreaOutput out;
  auto build = [&](Ui& ui) { out = ScrollArea::vertical().max_height(100).show(ui, rows(20)); };
  s.frame(build);
  EXPECT_FALSE(out.state_existed);
  s.frame(build);
  EXPECT_TRUE(out.state_existed);
  const float content = out.content_size.y;
  EXPECT_NEAR(content, 20 * 20 + 19 * 3, 0.01f);
  EXPECT_FLOAT_EQ(out.inner_rect.height(), 100);
  s.frame(build, {PointerMovedEvent{{50, 50}}, MouseWheelEvent{MouseWheelUnit::Line, {0, -1}, TouchPhase::Move, {}}});
  EXPECT_FLOAT_EQ(out.state.offset.y, 40) << "one line is 40 points";
  s.frame(build, {MouseWheelEvent{MouseWheelUnit::Page, {0, -100}, TouchPhase::Move, {}}});
  EXPECT_FLOAT_EQ(out.state.offset.y, content - 100) << "clamped at the end";
  // Dragging the content scrolls it back.
  s.frame(build, {PointerButtonEvent{{50, 50}, PointerButton::Primary, true, {}}});
  s.frame(build, {PointerMovedEvent{{50, 80}}});
  s.frame(build, {PointerMovedEvent{{50, 90}}});
  s.frame(build, {PointerButtonEvent{{50, 90}, PointerButton::Primary, false, {}}});
  EXPECT_NEAR(out.state.offset.y, content - 100 - 40, 0.01f);
  // Sources switched off: the wheel does nothing.
  auto no_wheel = [&](Ui& ui) {
    out = ScrollArea::vertical().max_height(100).scroll_source({true, true, false}).show(ui, rows(20));
  };
  float before = out.state.offset.y;
  s.frame(no_wheel, {PointerMovedEvent{{50, 50}}, MouseWheelEvent{MouseWheelUnit::Line, {0, 1}, TouchPhase::Move, {}}});
  EXPECT_FLOAT_EQ(out.state.offset.y, before);
  // Forced offset wins.
  s.frame([&](Ui& ui) { out = ScrollArea::vertical().max_height(100).vertical_scroll_offset(15).show(ui, rows(20)); });
  EXPECT_FLOAT_EQ(out.state.offset.y, 15);
}

TEST(Containers, ScrollToMeBringsAWidgetIntoView) {
  Screen s;
  ScrollAreaOutput out;
  std::vector<Response> seen;
  bool request = false;
  Align align = Align::Min;
  auto build = [&](Ui& ui) {
    seen.clear();
    out = ScrollArea::vertical().max_height(100).show(ui, [&](Ui& u) {
      rows(30, &seen)(u);
      if (request) seen[25].scroll_to_me(align);
    });
  };
  s.frame(build);
  request = true;
  FullOutput f = s.frame(build);
  request = false;
  EXPECT_EQ(f.platform_output.request_discard_reasons.size(), 1u) << "laid out again in the same frame";
  EXPECT_NEAR(out.state.offset.y, 25 * 23, 0.01f);
  EXPECT_TRUE(out.inner_rect.contains(seen[25].rect.center())) << "visible in the final pass";
  request = true;
  align = Align::Max;
  s.frame(build);
  EXPECT_NEAR(out.state.offset.y, 25 * 23 + 20 - 100, 0.01f);
}

TEST(Containers, StickToEndFollowsGrowingContentUntilScrolledAway) {
  Screen s;
  ScrollAreaOutput out;
  size_t n = 10;
  auto build = [&](Ui& ui) {
    out = ScrollArea::vertical().max_height(100).stick_to_end(true).show(ui, [&](Ui& u) { rows(n)(u); });
  };
  s.frame(build);
  s.frame(build);
  auto at_end = [&] { return std::abs(out.state.offset.y - (out.content_size.y - 100)) < 0.5f; };
  EXPECT_TRUE(at_end());
  n = 14;
  s.frame(build);
  EXPECT_TRUE(at_end()) << "new rows are shown at once";
  s.frame(build, {PointerMovedEvent{{50, 50}}, MouseWheelEvent{MouseWheelUnit::Line, {0, 1}, TouchPhase::Move, {}}});
  float held = out.state.offset.y;
  n = 18;
  s.frame(build);
  EXPECT_FLOAT_EQ(out.state.offset.y, held) << "scrolled up: stays where the user left it";
  s.frame(build, {PointerMovedEvent{{50, 50}}, MouseWheelEvent{MouseWheelUnit::Page, {0, -100}, TouchPhase::Move, {}}});
  n = 20;
  s.frame(build);
  EXPECT_TRUE(at_end()) << "back at the end: sticks again";
}

TEST(Containers, ShowRowsLaysOutOnlyVisibleRows) {
  Screen s;
  size_t first = 0, last = 0, calls = 0;
  ScrollAreaOutput out;
  auto build = [&](Ui& ui) {
    out = ScrollArea::vertical().max_height(100).show_rows(ui, 20, 10000, [&](Ui& u, size_t a, size_t b) {
      first = a;
      last = b;
      for (size_t i = a; i < b; ++i) {
        u.allocate_space({100, 20});
        ++calls;
      }
    });
  };
  s.frame(build);
  EXPECT_EQ(first, 0u);
  EXPECT_LE(last, 7u);
  EXPECT_NEAR(out.content_size.y, 10000 * 23 - 3, 0.5f);
  s.frame([&](Ui& ui) {
    out = ScrollArea::vertical().max_height(100).vertical_scroll_offset(23 * 5000).show_rows(
        ui, 20, 10000, [&](Ui& u, size_t a, size_t b) {
          first = a;
          last = b;
          for (size_t i = a; i < b; ++i) u.allocate_space({100, 20});
        });
  });
  EXPECT_EQ(first, 5000u);
  EXPECT_LE(last - first, 7u);
}

TEST(Containers, PanelsShareTheScreenAndResize) {
  Screen s;
  Rect top, left, central;
  auto build = [&](Ui& ui) {
    Context& ctx = ui.ctx();
    top = Panel::top(Id::make("top")).exact_size(30).show(ctx, [](Ui&) {}).response.rect;
    left = Panel::left(Id::make("left"))
               .resizable(true)
               .min_size(100)
               .max_size(250)
               .default_size(150)
               .show(ctx, [](Ui&) {})
               .response.rect;
    central = central_panel(ctx, [](Ui&) {}).response.rect;
  };
  s.frame(build);
  EXPECT_EQ(top, (Rect{{0, 0}, {400, 30}}));
  EXPECT_EQ(left, (Rect{{0, 30}, {150, 300}}));
  EXPECT_EQ(central, (Rect{{150, 30}, {400, 300}}));
  // Drag the left panel's edge by 60 points; the range caps it at 250.
  s.frame(build, {PointerMovedEvent{{150, 150}}, PointerButtonEvent{{150, 150}, PointerButton::Primary, true, {}}});
  s.frame(build, {PointerMovedEvent{{180, 150}}});
  s.frame(build, {PointerMovedEvent{{210, 150}}});
  s.frame(build, {PointerButtonEvent{{210, 150}, PointerButton::Primary, false, {}}});
  s.frame(build);
  EXPECT_NEAR(left.width(), 150 + 60, 1.0f);
  s.frame(build, {PointerMovedEvent{{210, 150}}, PointerButtonEvent{{210, 150}, PointerButton::Primary, true, {}}});
  s.frame(build, {PointerMovedEvent{{390, 150}}});
  s.frame(build, {PointerButtonEvent{{390, 150}, PointerButton::Primary, false, {}}});
  s.frame(build);
  EXPECT_FLOAT_EQ(left.width(), 250);
}

TEST(Containers, AreasAnchorAndBlockWhatIsBelow) {
  Screen s;
  Response below;
  Rect area_rect;
  auto build = [&](Ui& ui) {
    below = ui.allocate_exact_size({400, 300}, Sense::click_only()).second;
    area_rect = Area(Id::make("note"))
                    .order(Order::Foreground)
                    .anchor(Align2::right_bottom(), {-10, -10})
                    .show(ui.ctx(),
                          [](Ui& a) {
                            a.allocate_space({60, 40});
                          })
                    .response.rect;
  };
  s.frame(build);
  s.frame(build);
  EXPECT_EQ(area_rect, (Rect{{330, 250}, {390, 290}}));
  s.click(build, {350, 270});
  EXPECT_FALSE(below.clicked) << "the area covers it";
  EXPECT_TRUE(is_pointer_over_area(s.ctx));
  s.time += 1;
  s.click(build, {100, 100});
  EXPECT_TRUE(below.clicked);
}

TEST(Containers, AnimateBoolEasesOverTime) {
  Screen s;
  float v = -1;
  bool on = false;
  auto build = [&](Ui& ui) {
    v = animate_bool_with_time_and_easing(ui.ctx(), Id::make("anim"), on, 0.2, ease_cubic_in_out);
  };
  s.frame(build);
  EXPECT_FLOAT_EQ(v, 0);
  on = true;
  s.frame(build);
  EXPECT_FLOAT_EQ(v, 0);
  s.time += 0.1 - 1.0 / 60;
  FullOutput mid = s.frame(build);
  EXPECT_NEAR(v, 0.5f, 0.02f);
  EXPECT_LT(mid.viewport_output.at(root_viewport_id()).repaint_delay.count(), 0.1) << "frames while moving";
  s.time += 0.2;
  s.frame(build);
  EXPECT_FLOAT_EQ(v, 1);
}

}  // namespace
}  // namespace platform::gui
