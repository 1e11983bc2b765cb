#include "platform/gui/widgets/text_edit.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/gui/text/text_util.h"

namespace platform::gui {
namespace {

const Id kField = Id::make("field");
const Id kOther = Id::make("other");
constexpr Rect kScreen{{0, 0}, {400, 300}};

KeyEvent key_down(Key k, Modifiers m = {}) { return KeyEvent{k, std::nullopt, true, false, m}; }
Modifiers ctrl() { return Modifiers::ctrl_only(); }
Modifiers shift() { return Modifiers::shift_only(); }
Modifiers ctrl_shift() {
  Modifiers m = Modifiers::ctrl_only();
  m.shift = true;
  return m;
}

// Runs frames of a screen holding one text field (and optionally a second one below it), feeding events.
class Harness {
 public:
  explicit Harness(bool multiline = true, std::string text = {}) : multiline_(multiline), text(std::move(text)) {}

  FullOutput frame(std::vector<Event> events = {}, Modifiers mods = {}) {
    RawInput raw;
    raw.screen_rect = kScreen;
    raw.time = time;
    raw.modifiers = mods;
    raw.events = std::move(events);
    time += dt;
    return ctx.run(std::move(raw), [&](Context& c) {
      Ui ui(c, LayerId::background(), Id::make("root"), kScreen, kScreen);
      TextEdit edit = multiline_ ? TextEdit::multiline(text) : TextEdit::singleline(text);
      edit.id(kField).font(FontId::monospace(14));
      if (configure) configure(edit);
      out = edit.show(ui);
      if (second_field) {
        other_out = TextEdit::singleline(other_text).id(kOther).show(ui);
      }
    });
  }
  void focus() {
    ctx.request_focus(kField);
    frame();
  }
  void type(const std::string& s) { frame({TextEvent{s}}); }
  FullOutput type_output(const std::string& s) { return frame({TextEvent{s}}); }
  void press(Key k, Modifiers m = {}) { frame({key_down(k, m)}, m); }
  // A point inside the field's text at character index `i` of its first row.
  Pos2 at_char(size_t i) const {
    Rect caret = out.galley->pos_from_cursor({i});
    return out.galley_pos + Vec2{caret.min.x + 0.5f, caret.center().y};
  }
  void click(Pos2 p, Modifiers m = {}) {
    frame({PointerMovedEvent{p}, PointerButtonEvent{p, PointerButton::Primary, true, m}}, m);
    frame({PointerButtonEvent{p, PointerButton::Primary, false, m}}, m);
  }
  void set_cursor(CCursorRange r) {
    TextEditState s = TextEditState::load(ctx, kField).value_or(TextEditState{});
    s.cursor_range = r;
    s.store(ctx, kField);
  }
  CCursorRange cursor() const { return *out.cursor_range; }

  Context ctx;
  bool multiline_;
  std::string text;
  std::string other_text;
  bool second_field = false;
  double time = 1.0;
  double dt = 1.0 / 60.0;
  std::function<void(TextEdit&)> configure;
  TextEditOutput out;
  TextEditOutput other_out;
};

TEST(TextEdit, TypingInsertsAtTheCaretAndReportsChanges) {
  Harness h;
  h.focus();
  EXPECT_FALSE(h.out.response.changed);
  h.type("hello");
  EXPECT_TRUE(h.out.response.changed);
  h.type(" world");
  EXPECT_EQ(h.text, "hello world");
  EXPECT_EQ(h.cursor(), CCursorRange::one({11}));
  h.frame();
  EXPECT_FALSE(h.out.response.changed);
  EXPECT_EQ(h.out.galley->text(), h.text) << "the galley shows the buffer";
  // Without focus nothing is typed.
  h.ctx.clear_focus();
  h.type("x");
  EXPECT_EQ(h.text, "hello world");
}

TEST(TextEdit, KeysMoveSelectAndDelete) {
  struct Case {
    const char* label;
    std::string text;
    CCursorRange start;
    std::vector<std::pair<Key, Modifiers>> keys;
    std::string want_text;
    CCursorRange want;
  } cases[] = {
      {"left", "abc", CCursorRange::one({3}), {{Key::ArrowLeft, {}}}, "abc", CCursorRange::one({2})},
      {"shift left twice",
       "abc",
       CCursorRange::one({3}),
       {{Key::ArrowLeft, shift()}, {Key::ArrowLeft, shift()}},
       "abc",
       CCursorRange::two(3, 1)},
      {"left collapses a selection",
       "abcd",
       CCursorRange::two(1, 3),
       {{Key::ArrowLeft, {}}},
       "abcd",
       CCursorRange::one({1})},
      {"right collapses to the end",
       "abcd",
       CCursorRange::two(1, 3),
       {{Key::ArrowRight, {}}},
       "abcd",
       CCursorRange::one({3})},
      {"ctrl left by word",
       "hello world",
       CCursorRange::one({11}),
       {{Key::ArrowLeft, ctrl()}},
       "hello world",
       CCursorRange::one({6})},
      {"ctrl shift right",
       "hello world",
       CCursorRange::one({0}),
       {{Key::ArrowRight, ctrl_shift()}},
       "hello world",
       CCursorRange::two(0, 5)},
      {"right steps over a cluster",
       "a\U0001F468\u200D\U0001F469\u200D\U0001F467b",
       CCursorRange::one({1}),
       {{Key::ArrowRight, {}}},
       "a\U0001F468\u200D\U0001F469\u200D\U0001F467b",
       CCursorRange::one({6})},
      {"home and end of a row", "ab\ncd", CCursorRange::one({4}), {{Key::Home, {}}}, "ab\ncd", CCursorRange::one({3})},
      {"end", "ab\ncd", CCursorRange::one({3}), {{Key::End, {}}}, "ab\ncd", CCursorRange::one({5})},
      {"ctrl home", "ab\ncd", CCursorRange::one({4}), {{Key::Home, ctrl()}}, "ab\ncd", CCursorRange::one({0})},
      {"up keeps the column", "ab\ncd", CCursorRange::one({4}), {{Key::ArrowUp, {}}}, "ab\ncd", CCursorRange::one({1})},
      {"down", "ab\ncd", CCursorRange::one({1}), {{Key::ArrowDown, {}}}, "ab\ncd", CCursorRange::one({4})},
      {"shift down selects",
       "ab\ncd",
       CCursorRange::one({1}),
       {{Key::ArrowDown, shift()}},
       "ab\ncd",
       CCursorRange::two(1, 4)},
      {"backspace", "abc", CCursorRange::one({3}), {{Key::Backspace, {}}}, "ab", CCursorRange::one({2})},
      {"backspace takes a whole emoji",
       "a\U0001F468\u200D\U0001F469\u200D\U0001F467",
       CCursorRange::one({6}),
       {{Key::Backspace, {}}},
       "a",
       CCursorRange::one({1})},
      {"ctrl backspace takes a word",
       "hello world",
       CCursorRange::one({11}),
       {{Key::Backspace, ctrl()}},
       "hello ",
       CCursorRange::one({6})},
      {"backspace at the start", "abc", CCursorRange::one({0}), {{Key::Backspace, {}}}, "abc", CCursorRange::one({0})},
      {"delete", "abc", CCursorRange::one({0}), {{Key::Delete, {}}}, "bc", CCursorRange::one({0})},
      {"delete a selection", "abcd", CCursorRange::two(3, 1), {{Key::Delete, {}}}, "ad", CCursorRange::one({1})},
      {"select all", "abcd", CCursorRange::one({2}), {{Key::A, ctrl()}}, "abcd", CCursorRange::two(0, 4)},
      {"enter inserts a newline", "ab", CCursorRange::one({1}), {{Key::Enter, {}}}, "a\nb", CCursorRange::one({2})},
      {"shift enter is not the newline key",
       "ab",
       CCursorRange::one({1}),
       {{Key::Enter, shift()}},
       "ab",
       CCursorRange::one({1})},
      {"tab is not text", "ab", CCursorRange::one({1}), {{Key::Tab, {}}}, "ab", CCursorRange::one({1})},
  };
  for (const auto& c : cases) {
    Harness h(true, c.text);
    h.set_cursor(c.start);
    h.focus();
    for (const auto& [k, m] : c.keys) h.press(k, m);
    EXPECT_EQ(h.text, c.want_text) << c.label;
    EXPECT_EQ(h.cursor(), c.want) << c.label << ": got " << h.cursor().secondary.index << ".."
                                  << h.cursor().primary.index;
  }
}

TEST(TextEdit, TypingReplacesTheSelection) {
  Harness h(true, "abcd");
  h.set_cursor(CCursorRange::two(1, 3));
  h.focus();
  h.type("X");
  EXPECT_EQ(h.text, "aXd");
  EXPECT_EQ(h.cursor(), CCursorRange::one({2}));
}

TEST(TextEdit, MouseClicksDragsAndMultiClicks) {
  Harness h(true, "hello brave world");
  h.frame();
  EXPECT_FALSE(h.ctx.has_focus(kField));
  h.click(h.at_char(6));
  EXPECT_TRUE(h.ctx.has_focus(kField)) << "a click focuses the field";
  EXPECT_EQ(h.cursor(), CCursorRange::one({6}));
  // Shift+click extends from the caret.
  h.click(h.at_char(11), shift());
  EXPECT_EQ(h.cursor(), CCursorRange::two(6, 11));
  // Press, drag, release: a selection from the press to the pointer.
  Pos2 a = h.at_char(2), b = h.at_char(9);
  h.frame({PointerMovedEvent{a}, PointerButtonEvent{a, PointerButton::Primary, true, {}}});
  h.frame({PointerMovedEvent{b}});
  h.frame({PointerButtonEvent{b, PointerButton::Primary, false, {}}});
  EXPECT_EQ(h.cursor(), CCursorRange::two(2, 9));
  // Double click selects the word under the pointer.
  h.time += 1.0;
  Pos2 w = h.at_char(8);
  h.click(w);
  h.click(w);
  EXPECT_EQ(h.cursor(), CCursorRange::two(6, 11));
  EXPECT_EQ(h.out.galley->text(), "hello brave world");
  // A press outside takes focus away.
  h.time += 1.0;
  h.click({300, 280});
  EXPECT_FALSE(h.ctx.has_focus(kField));
}

TEST(TextEdit, UndoAndRedoStepOverBurstsOfTyping) {
  Harness h;
  h.focus();
  h.type("a");
  h.type("b");
  h.type("c");
  h.time += 2.0;  // a pause
  h.type("d");
  h.type("e");
  EXPECT_EQ(h.text, "abcde");
  h.press(Key::Z, ctrl());
  EXPECT_EQ(h.text, "abc");
  EXPECT_EQ(h.cursor(), CCursorRange::one({3}));
  h.press(Key::Z, ctrl());
  EXPECT_EQ(h.text, "");
  h.press(Key::Z, ctrl());
  EXPECT_EQ(h.text, "") << "nothing before the first state";
  h.press(Key::Z, ctrl_shift());
  EXPECT_EQ(h.text, "abc");
  h.press(Key::Y, ctrl());
  EXPECT_EQ(h.text, "abcde");
  h.press(Key::Y, ctrl());
  EXPECT_EQ(h.text, "abcde");
  // A new edit after an undo drops the redo history.
  h.press(Key::Z, ctrl());
  h.time += 2.0;
  h.type("X");
  h.press(Key::Y, ctrl());
  EXPECT_EQ(h.text, "abcX");
}

TEST(TextEdit, ImeCompositionCommittedAndCancelled) {
  Harness h(true, "ab");
  h.set_cursor(CCursorRange::one({1}));
  h.focus();
  h.frame({ImeEvent{ImeEvent::Kind::Enabled, {}}, ImeEvent{ImeEvent::Kind::Preedit, "\u306b"}});
  EXPECT_EQ(h.text, "a\u306bb");
  h.frame({ImeEvent{ImeEvent::Kind::Preedit, "\u306b\u307b"}});
  EXPECT_EQ(h.text, "a\u306b\u307bb") << "the pre-edit replaces the previous one";
  EXPECT_EQ(h.cursor(), CCursorRange::one({3}));
  FullOutput out = h.frame({ImeEvent{ImeEvent::Kind::Commit, "\u65e5\u672c"}, ImeEvent{ImeEvent::Kind::Disabled, {}}});
  EXPECT_EQ(h.text, "a\u65e5\u672cb");
  EXPECT_EQ(h.cursor(), CCursorRange::one({3}));
  ASSERT_TRUE(out.platform_output.ime.has_value()) << "the focused field reports where candidates go";
  EXPECT_TRUE(out.platform_output.ime_allowed);
  EXPECT_TRUE(h.out.text_clip_rect.intersects(out.platform_output.ime->cursor_rect));

  // Cancelled: an empty pre-edit leaves the text as it was.
  h.frame({ImeEvent{ImeEvent::Kind::Enabled, {}}, ImeEvent{ImeEvent::Kind::Preedit, "ka"}});
  EXPECT_EQ(h.text,
            "a\u65e5\u672cka"
            "b");
  h.frame({ImeEvent{ImeEvent::Kind::Preedit, ""}, ImeEvent{ImeEvent::Kind::Disabled, {}}});
  EXPECT_EQ(h.text, "a\u65e5\u672cb");
  // Abandoned (disabled without a commit): the pre-edit goes too.
  h.frame({ImeEvent{ImeEvent::Kind::Enabled, {}}, ImeEvent{ImeEvent::Kind::Preedit, "zz"}});
  h.frame({ImeEvent{ImeEvent::Kind::Disabled, {}}});
  EXPECT_EQ(h.text, "a\u65e5\u672cb");
}

TEST(TextEdit, PasteHonoursTheCharacterLimit) {
  Harness h(true, "ab");
  h.configure = [](TextEdit& e) { e.char_limit(5); };
  h.focus();
  h.frame({PasteEvent{"cdefgh"}});
  EXPECT_EQ(h.text, "abcde");
  h.type("z");
  EXPECT_EQ(h.text, "abcde") << "full";
  h.set_cursor(CCursorRange::two(1, 3));
  h.frame({PasteEvent{"\U0001F600\U0001F600\U0001F600"}});
  EXPECT_EQ(h.text, "a\U0001F600\U0001F600de") << "the selection makes room for two";
}

TEST(TextEdit, CopyAndCutGoToTheClipboardButNotForPasswords) {
  Harness h(true, "secret words");
  h.set_cursor(CCursorRange::two(0, 6));
  h.focus();
  FullOutput copied = h.frame({CopyEvent{}});
  ASSERT_EQ(copied.platform_output.commands.size(), 1u);
  EXPECT_EQ(std::get<output_command::CopyText>(copied.platform_output.commands[0]).text, "secret");
  FullOutput cut = h.frame({CutEvent{}});
  ASSERT_EQ(cut.platform_output.commands.size(), 1u);
  EXPECT_EQ(h.text, " words");

  Harness p(false, "hunter2");
  p.configure = [](TextEdit& e) { e.password(true); };
  p.set_cursor(CCursorRange::two(0, 7));
  p.focus();
  FullOutput none = p.frame({CopyEvent{}});
  EXPECT_TRUE(none.platform_output.commands.empty());
  EXPECT_EQ(p.out.galley->text(), "\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
  EXPECT_EQ(p.out.galley->num_chars(), text::char_count(p.text)) << "cursor indices still match the buffer";
}

TEST(TextEdit, SingleLineEnterAndEscapeGiveUpFocusOnce) {
  Harness h(false, "query");
  h.focus();
  h.press(Key::Enter);
  EXPECT_TRUE(h.out.response.lost_focus);
  EXPECT_FALSE(h.ctx.has_focus(kField));
  EXPECT_EQ(h.text, "query");
  h.frame();
  EXPECT_FALSE(h.out.response.lost_focus) << "reported once";
  h.focus();
  EXPECT_TRUE(h.out.response.gained_focus);
  h.press(Key::Escape);
  EXPECT_TRUE(h.out.response.lost_focus);
  // Pasted newlines become spaces in a one-line field.
  h.focus();
  h.frame({PasteEvent{"a\nb"}});
  EXPECT_EQ(h.text, "querya b");
}

TEST(TextEdit, TabMovesFocusToTheNextFieldUnlessKept) {
  Harness h(false, "one");
  h.second_field = true;
  h.focus();
  h.press(Key::Tab);
  h.frame();
  EXPECT_TRUE(h.ctx.has_focus(kOther));
  EXPECT_EQ(h.text, "one");
  h.press(Key::Tab, shift());
  h.frame();
  EXPECT_TRUE(h.ctx.has_focus(kField));

  Harness kept(true, "a");
  kept.configure = [](TextEdit& e) { e.event_filter({true, true, true, false}); };
  kept.second_field = true;
  kept.focus();
  kept.frame();
  kept.press(Key::Tab);
  kept.frame();
  EXPECT_EQ(kept.text, "a\t");
  EXPECT_TRUE(kept.ctx.has_focus(kField));
}

TEST(TextEdit, ArrowsIgnoredWhenTheFilterDoesNotKeepThem) {
  Harness h(true, "abc");
  h.configure = [](TextEdit& e) { e.event_filter({false, false, false, false}); };
  h.set_cursor(CCursorRange::one({3}));
  h.focus();
  h.press(Key::ArrowLeft);
  EXPECT_EQ(h.cursor(), CCursorRange::one({3}));
}

TEST(TextEdit, LayouterHookGetsTheBufferAndWrapWidth) {
  Harness h(true, "abc");
  std::string seen;
  float seen_width = 0;
  h.configure = [&](TextEdit& e) {
    e.desired_width(200).layouter([&](Ui& ui, const std::string& text, float wrap) {
      seen = text;
      seen_width = wrap;
      LayoutJob job = LayoutJob::simple(text, FontId::proportional(20), Color32::from_rgb(255, 0, 0), wrap);
      return ui.ctx().layout(std::move(job));
    });
  };
  h.focus();
  h.type("d");
  EXPECT_EQ(seen, "abcd");
  EXPECT_FLOAT_EQ(seen_width, 200 - 8);
  EXPECT_EQ(h.out.galley->text(), h.text);
  EXPECT_EQ(h.out.galley->job->sections[0].format.font_id.size, 20.0f);
}

TEST(TextEdit, DesiredRowsHintAndSize) {
  Harness h(true, "");
  h.configure = [](TextEdit& e) { e.desired_rows(3).desired_width(150).hint_text("Type a message"); };
  FullOutput out = h.frame();
  float row_h = h.ctx.fonts()->row_height(FontId::monospace(14));
  EXPECT_FLOAT_EQ(h.out.response.rect.height(), 3 * row_h + 4);
  EXPECT_FLOAT_EQ(h.out.response.rect.width(), 150);
  bool hint_painted = false;
  for (const auto& s : out.shapes) {
    if (const auto* t = std::get_if<TextShape>(&s.shape.v)) hint_painted |= t->galley->text() == "Type a message";
  }
  EXPECT_TRUE(hint_painted);
  // It grows with its content.
  h.text = "1\n2\n3\n4\n5";
  h.frame();
  EXPECT_FLOAT_EQ(h.out.response.rect.height(), 5 * row_h + 4);
}

TEST(TextEdit, CaretBlinksAndAsksForRepaints) {
  Harness h(true, "abc");
  h.focus();
  auto caret_painted = [&](const FullOutput& out) {
    for (const auto& s : out.shapes) {
      if (std::holds_alternative<LineSegmentShape>(s.shape.v)) return true;
    }
    return false;
  };
  h.type("d");
  FullOutput on = h.frame();
  EXPECT_TRUE(caret_painted(on));
  EXPECT_LE(on.viewport_output.at(root_viewport_id()).repaint_delay.count(), 0.5);
  h.time += 0.5;
  FullOutput off = h.frame();
  EXPECT_FALSE(caret_painted(off));
}

TEST(TextEdit, AccessibilityNodeCarriesTheValue) {
  Harness h(false, "hello");
  h.configure = [](TextEdit& e) { e.hint_text("Search"); };
  h.ctx.set_accessibility_enabled(true);
  h.focus();
  FullOutput out = h.type_output("!");
  ASSERT_TRUE(out.platform_output.accessibility_tree.has_value());
  const auto& nodes = out.platform_output.accessibility_tree->nodes;
  ASSERT_TRUE(nodes.contains(kField));
  EXPECT_EQ(nodes.at(kField).role, a11y::Role::TextEdit);
  EXPECT_EQ(nodes.at(kField).label, "Search");
  EXPECT_EQ(nodes.at(kField).value, "hello!");
  bool changed_event = false;
  for (const auto& e : out.platform_output.accessibility_events)
    changed_event |= e.kind == a11y::EventKind::ValueChanged;
  EXPECT_TRUE(changed_event);
}

}  // namespace
}  // namespace platform::gui
