#include "platform/gui/widgets/widgets.h"

#include <gtest/gtest.h>

#include <functional>

namespace platform::gui {
namespace {

constexpr Rect kScreen{{0, 0}, {400, 300}};

class Screen {
 public:
  FullOutput frame(const std::function<void(Ui&)>& build, std::vector<Event> events = {}) {
    RawInput raw;
    raw.screen_rect = kScreen;
    raw.time = time;
    raw.events = std::move(events);
    time += 1.0 / 60.0;
    return ctx.run(std::move(raw), [&](Context& c) {
      Ui ui(c, LayerId::background(), Id::make("root"), kScreen, kScreen);
      build(ui);
    });
  }
  FullOutput click(const std::function<void(Ui&)>& build, Pos2 p) {
    frame(build, {PointerMovedEvent{p}, PointerButtonEvent{p, PointerButton::Primary, true, {}}});
    return frame(build, {PointerButtonEvent{p, PointerButton::Primary, false, {}}});
  }
  Context ctx;
  double time = 1.0;
};

TEST(Widgets, CheckboxRadioAndSelectableReportChanges) {
  Screen s;
  bool on = false;
  int choice = 0;
  Response box, second;
  auto build = [&](Ui& ui) {
    box = checkbox(ui, on, "Notify");
    radio_value(ui, choice, 0, "First");
    second = radio_value(ui, choice, 1, "Second");
  };
  s.frame(build);
  s.click(build, box.rect.center());
  EXPECT_TRUE(on);
  EXPECT_TRUE(box.changed);
  s.time += 1;
  s.click(build, second.rect.center());
  EXPECT_EQ(choice, 1);
  EXPECT_TRUE(second.changed);
  s.time += 1;
  s.click(build, second.rect.center());
  EXPECT_FALSE(second.changed) << "already chosen";
}

TEST(Widgets, SliderByPointerAndKeys) {
  Screen s;
  int64_t v = 0;
  Response r;
  auto build = [&](Ui& ui) { r = slider(ui, v, {0, 10}); };
  s.frame(build);
  s.click(build, {r.rect.max.x - 1, r.rect.center().y});
  EXPECT_EQ(v, 10);
  s.ctx.request_focus(r.id);
  s.frame(build, {KeyEvent{Key::ArrowLeft, std::nullopt, true, false, {}}});
  EXPECT_EQ(v, 9);
  EXPECT_TRUE(r.changed);
  s.frame(build, {KeyEvent{Key::Home, std::nullopt, true, false, {}}});
  EXPECT_EQ(v, 0);
}

TEST(Widgets, ButtonsWorkFromKeyboardAndAssistiveClicks) {
  Screen s;
  Response b;
  auto build = [&](Ui& ui) { b = button(ui, "Send"); };
  s.frame(build);
  s.ctx.request_focus(b.id);
  s.frame(build, {KeyEvent{Key::Enter, std::nullopt, true, false, {}}});
  EXPECT_TRUE(b.clicked);
  s.ctx.clear_focus();
  s.frame(build, {AccessibilityActionRequestEvent{b.id, "click", std::nullopt}});
  EXPECT_TRUE(b.clicked);
  EXPECT_GE(b.rect.height(), s.ctx.style().spacing.interact_size.y);
}

TEST(Widgets, SelectableLabelCopiesItsSelection) {
  Screen s;
  Response r;
  auto build = [&](Ui& ui) { r = Label("copy this text").selectable(true).show(ui); };
  s.frame(build);
  EXPECT_FALSE(any_text_selected(s.ctx));
  Pos2 a{r.rect.min.x + 1, r.rect.center().y}, b{r.rect.max.x - 1, r.rect.center().y};
  s.frame(build, {PointerMovedEvent{a}, PointerButtonEvent{a, PointerButton::Primary, true, {}}});
  s.frame(build, {PointerMovedEvent{b}});
  s.frame(build, {PointerButtonEvent{b, PointerButton::Primary, false, {}}});
  EXPECT_TRUE(any_text_selected(s.ctx));
  FullOutput out = s.frame(build, {CopyEvent{}});
  ASSERT_EQ(out.platform_output.commands.size(), 1u);
  EXPECT_EQ(std::get<output_command::CopyText>(out.platform_output.commands[0]).text, "copy this text");
  s.time += 1;
  s.click(build, {300, 280});
  EXPECT_FALSE(any_text_selected(s.ctx)) << "a press elsewhere drops it";
}

TEST(Widgets, LabelsWrapOrTruncate) {
  Screen s;
  Response wrapped, cut;
  const std::string text = "a fairly long line of text that cannot fit into a narrow column at all";
  s.frame([&](Ui& ui) {
    ui.set_max_width(120);
    wrapped = Label(text).wrap().show(ui);
    cut = Label(text).truncate().show(ui);
  });
  float row = s.ctx.fonts()->row_height(s.ctx.style().font(TextStyle::Body));
  EXPECT_GT(wrapped.rect.height(), 2 * row);
  EXPECT_LE(wrapped.rect.width(), 120);
  EXPECT_FLOAT_EQ(cut.rect.height(), row);
  EXPECT_LE(cut.rect.width(), 120);
}

TEST(Widgets, HyperlinkOpensItsUrl) {
  Screen s;
  Response r;
  auto build = [&](Ui& ui) { r = hyperlink(ui, "site", "https://example.org/"); };
  s.frame(build);
  FullOutput out = s.click(build, r.rect.center());
  ASSERT_EQ(out.platform_output.commands.size(), 1u);
  EXPECT_EQ(std::get<output_command::OpenUrl>(out.platform_output.commands[0]).url, "https://example.org/");
}

TEST(Widgets, ComboBoxOpensAndAChoiceClosesIt) {
  Screen s;
  int colour = 0;
  const char* names[] = {"Teal", "Amber", "Violet"};
  Response box, amber;
  auto build = [&](Ui& ui) {
    box = combo_box(ui, Id::make("combo"), names[colour], 120, [&](Ui& list) {
            for (int i = 0; i < 3; ++i) {
              Response r = combo_entry(list, colour, i, names[i]);
              if (i == 1) amber = r;
            }
          }).response;
  };
  s.frame(build);
  s.click(build, box.rect.center());
  s.frame(build);
  EXPECT_TRUE(any_popup_open(s.ctx));
  EXPECT_GT(amber.rect.min.y, box.rect.max.y);
  s.time += 1;
  s.click(build, amber.rect.center());
  EXPECT_EQ(colour, 1);
  EXPECT_FALSE(any_popup_open(s.ctx));
}

TEST(Widgets, TooltipsWaitAndShowOnDisabledWidgets) {
  Screen s;
  bool tooltip = false;
  auto build = [&](Ui& ui) {
    auto r = ui.add_enabled_ui(false, [](Ui& d) { return button(d, "Later"); });
    on_disabled_hover_text(r.inner, "Not yet");
  };
  auto tooltip_shown = [&](const FullOutput& out) {
    for (const auto& c : out.shapes) {
      if (const auto* v = std::get_if<std::vector<Shape>>(&c.shape.v)) (void)v;
      if (const auto* t = std::get_if<TextShape>(&c.shape.v); t && t->galley->text() == "Not yet") return true;
    }
    return false;
  };
  s.frame(build);
  tooltip = tooltip_shown(s.frame(build, {PointerMovedEvent{{10, 8}}}));
  EXPECT_FALSE(tooltip) << "not before the delay";
  s.time += 0.6;
  tooltip = tooltip_shown(s.frame(build));
  EXPECT_TRUE(tooltip);
}

TEST(Widgets, ImagesFitAndShowFailures) {
  Screen s;
  TextureId tex = s.ctx.tex_manager()->alloc("pic", ColorImage::filled({40, 20}, Color32::white()), {});
  Response fit, bad;
  s.frame([&](Ui& ui) {
    fit = Image::from_texture(tex, {40, 20}).fit_to_exact_size({30, 30}).show(ui);
    bad = Image::from_uri("file:///nonexistent/picture.png").fit_to_exact_size({24, 24}).show(ui);
  });
  EXPECT_FLOAT_EQ(fit.rect.width(), 30);
  EXPECT_FLOAT_EQ(fit.rect.height(), 15) << "the aspect ratio is kept";
  EXPECT_FLOAT_EQ(bad.rect.width(), 24);
  image_loader(s.ctx)->include_bytes("bytes://none", {1, 2, 3});
  s.frame([&](Ui& ui) { bad = Image::from_uri("bytes://none").show(ui); });
  EXPECT_GT(bad.rect.width(), 0) << "undecodable bytes take a placeholder, no crash";
}

}  // namespace
}  // namespace platform::gui
