#include "platform/gui/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace platform::gui {
namespace {

using namespace std::chrono_literals;

TEST(Context, HeadlessRunWithDefaultInput) {
  Context ctx;
  int calls = 0;
  FullOutput out = ctx.run(RawInput{}, [&](Context& c) {
    ++calls;
    c.layer_painter(LayerId::background()).rect_filled({{0, 0}, {10, 10}}, {}, Color32::white());
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ctx.cumulative_pass_nr(), 1u);
  EXPECT_EQ(ctx.frame_nr(), 1u);
  EXPECT_EQ(out.shapes.size(), 1u);
  EXPECT_FLOAT_EQ(out.pixels_per_point, 1.0f);
  EXPECT_EQ(out.platform_output.num_completed_passes, 1u);
  EXPECT_EQ(out.root().repaint_delay, kNoRepaint);
  auto prims = ctx.tessellate(out.shapes, out.pixels_per_point);
  EXPECT_EQ(prims.size(), 1u);
}

TEST(Context, TheInteractiveWidgetAtAPointIsTheTopOneOfTheLastPass) {
  Context ctx;
  const Id strip = Id::make("strip"), button = Id::make("button"), label = Id::make("label"), popup = Id::make("popup");
  const LayerId base = LayerId::background(), above{Order::Foreground, Id::make("above")};
  auto widget = [](Id id, LayerId layer, Rect r, Sense sense) { return WidgetRect{id, layer, r, r, sense, true}; };
  (void)ctx.run(RawInput{}, [&](Context& c) {
    (void)c.interact(widget(strip, base, Rect::from_min_size({0, 0}, {400, 60}), Sense::click_and_drag()));
    (void)c.interact(widget(button, base, Rect::from_min_size({100, 20}, {40, 20}), Sense::click_only()));
    (void)c.interact(widget(label, base, Rect::from_min_size({200, 20}, {40, 20}), Sense::hover()));
    c.set_area_rect(above, Rect::from_min_size({300, 0}, {100, 100}));
    (void)c.interact(widget(popup, above, Rect::from_min_size({300, 0}, {100, 100}), Sense::click_only()));
  });
  struct Row {
    Pos2 at;
    std::optional<Id> hit;
  };
  const Row rows[] = {
      {{10, 10}, strip},    // only the strip
      {{110, 30}, button},  // registered after the strip
      {{210, 30}, strip},   // a label takes no presses
      {{350, 30}, popup},   // the area above covers the strip
      {{10, 200}, std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(ctx.interactive_widget_at(row.at), row.hit) << row.at.x << "," << row.at.y;
}

TEST(Context, AtMostOneDiscardedPassPerFrame) {
  Context ctx;
  std::vector<std::tuple<size_t, bool, size_t>> seen;  // pass index, will_discard, events seen
  RawInput raw;
  raw.events = {KeyEvent{Key::A, Key::A, true, false, {}}};
  FullOutput out = ctx.run(raw, [&](Context& c) {
    c.request_discard("layout changed");
    size_t events = c.input_mut([](InputState& i) { return i.events().size(); });
    seen.emplace_back(c.current_pass_index(), c.will_discard(), events);
    c.layer_painter(LayerId::background())
        .rect_filled({{0, 0}, {1, 1}}, {}, Color32::from_gray(uint8_t(c.current_pass_index())));
  });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_tuple(size_t(0), true, size_t(1)));
  // The second pass may ask again but will not be discarded, and does not see the events twice.
  EXPECT_EQ(seen[1], std::make_tuple(size_t(1), false, size_t(0)));
  EXPECT_EQ(out.platform_output.num_completed_passes, 2u);
  EXPECT_EQ(out.platform_output.request_discard_reasons.size(), 2u);
  ASSERT_EQ(out.shapes.size(), 1u);  // only the kept pass paints
  EXPECT_EQ(std::get<RectShape>(out.shapes[0].shape.v).fill.r, 1);
  EXPECT_EQ(ctx.cumulative_pass_nr(), 2u);
  EXPECT_EQ(ctx.frame_nr(), 1u);

  // Next frame starts at pass 0 again; the counters keep counting.
  seen.clear();
  ctx.run(RawInput{}, [&](Context& c) { seen.emplace_back(c.current_pass_index(), c.is_first_pass(), 0); });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<0>(seen[0]), 0u);
  EXPECT_TRUE(std::get<1>(seen[0]));
  EXPECT_EQ(ctx.cumulative_pass_nr(), 3u);
  EXPECT_EQ(ctx.frame_nr(), 2u);
}

TEST(Context, RepaintDelayIsTheSmallestRequestFromAnyThread) {
  Context ctx;
  std::atomic<int> callbacks = 0;
  ctx.set_request_repaint_callback([&](const RequestRepaintInfo&) { ++callbacks; });
  FullOutput out = ctx.run(RawInput{}, [](Context& c) {
    c.request_repaint_after(5s);
    c.request_repaint_after(2s);
  });
  EXPECT_EQ(out.root().repaint_delay, Duration(2s));
  EXPECT_FALSE(ctx.has_requested_repaint());  // taken by the output

  // Between frames, workers ask for repaints; the next frame's output carries the earliest.
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&ctx, i] { ctx.request_repaint_after(Duration(1.0 + i)); });
  }
  for (auto& w : workers) w.join();
  EXPECT_TRUE(ctx.has_requested_repaint());
  out = ctx.run(RawInput{}, [](Context&) {});
  EXPECT_EQ(out.root().repaint_delay, Duration(1.0));
  EXPECT_EQ(callbacks.load(), 10);

  out = ctx.run(RawInput{}, [](Context& c) { c.request_repaint(); });
  EXPECT_EQ(out.root().repaint_delay, Duration(0));
  out = ctx.run(RawInput{}, [](Context&) {});
  EXPECT_EQ(out.root().repaint_delay, kNoRepaint);
}

TEST(Context, TempMemoryIsTypedPerIdAndClearedValuesAreDropped) {
  Context ctx;
  Id a = Id::make("a"), b = Id::make("b");
  ctx.insert_temp<int>(a, 7);
  ctx.insert_temp<std::string>(a, "seven");
  ctx.insert_temp<int>(b, 8);
  EXPECT_EQ(ctx.get_temp<int>(a), 7);
  EXPECT_EQ(ctx.get_temp<std::string>(a), "seven");
  EXPECT_EQ(ctx.get_temp<int>(b), 8);
  EXPECT_FALSE(ctx.get_temp<float>(a).has_value());
  ctx.remove_temp<int>(a);
  EXPECT_FALSE(ctx.get_temp<int>(a).has_value());
  EXPECT_EQ(ctx.get_temp<std::string>(a), "seven");
  ctx.memory_mut([&](Memory& m) { m.data.get_temp_mut_or_default<int>(b) += 2; });
  EXPECT_EQ(ctx.get_temp<int>(b), 10);

  auto tracked = std::make_shared<int>(1);
  ctx.insert_temp<std::shared_ptr<int>>(a, tracked);
  EXPECT_EQ(tracked.use_count(), 2);
  ctx.memory_mut([](Memory& m) { m.data.clear(); });
  EXPECT_EQ(tracked.use_count(), 1);
  EXPECT_FALSE(ctx.get_temp<std::string>(a).has_value());
}

struct Recorder : Plugin {
  explicit Recorder(std::vector<std::string>& log, std::string name = "recorder") : log(log), name(std::move(name)) {}
  std::string_view debug_name() const override { return name; }
  void setup(Context&) override { log.push_back(name + ":setup"); }
  void on_begin_pass(Context&) override { log.push_back(name + ":begin"); }
  void on_end_pass(Context&) override { log.push_back(name + ":end"); }
  void input_hook(Context&, RawInput& raw) override {
    log.push_back(name + ":input");
    raw.events.push_back(TextEvent{"from plugin"});
  }
  void output_hook(Context&, FullOutput&) override { log.push_back(name + ":output"); }
  std::vector<std::string>& log;
  std::string name;
};

TEST(Context, PluginHookOrder) {
  Context ctx;
  std::vector<std::string> log;
  EXPECT_TRUE(ctx.add_plugin(std::make_shared<Recorder>(log)));
  EXPECT_FALSE(ctx.add_plugin(std::make_shared<Recorder>(log)));  // same name
  EXPECT_TRUE(ctx.add_plugin(std::make_shared<Recorder>(log, "second")));
  bool discarded = false;
  ctx.run(RawInput{}, [&](Context& c) {
    log.push_back(c.input_mut([](InputState& i) { return i.events().size(); }) == 2 ? "ui:sees input" : "ui");
    if (!discarded) {
      discarded = true;
      c.request_discard("again");
    }
  });
  std::vector<std::string> expected = {"recorder:setup", "second:setup",   "recorder:input",  "second:input",
                                       "recorder:begin", "second:begin",   "ui:sees input",   "recorder:end",
                                       "second:end",     "recorder:begin", "second:begin",    "ui",
                                       "recorder:end",   "second:end",     "recorder:output", "second:output"};
  EXPECT_EQ(log, expected);
}

struct EmojiLike : Plugin {
  std::string_view debug_name() const override { return "emoji-like"; }
  void output_hook(Context& ctx, FullOutput& out) override {
    for (const auto& s : out.shapes) seen.push_back({s.clip_rect, s.shape.visual_bounding_rect()});
    // Replace nothing, add a textured quad, upload its texture now.
    TextureId tex = ctx.tex_manager()->alloc("glyph", ColorImage::filled({2, 2}, Color32::white()), {});
    out.shapes.push_back({Rect::everything(), Shape::image(tex, {{0, 0}, {4, 4}}, {{0, 0}, {1, 1}}, Color32::white())});
    added = tex;
  }
  std::vector<std::pair<Rect, Rect>> seen;
  TextureId added;
};

TEST(Context, OutputHookSeesClippedShapesAndAddsShapesAndTextures) {
  Context ctx;
  auto plugin = std::make_shared<EmojiLike>();
  ASSERT_TRUE(ctx.add_plugin(plugin));
  LayerId win{Order::Middle, Id::make("window")};
  Rect clip{{0, 0}, {50, 50}};
  FullOutput out = ctx.run(RawInput{}, [&](Context& c) {
    c.layer_painter(win).with_clip_rect(clip).circle_filled({10, 10}, 5, Color32::white());
    c.layer_painter(LayerId::background()).rect_filled({{0, 0}, {100, 100}}, {}, Color32::black());
  });
  ASSERT_EQ(plugin->seen.size(), 2u);
  EXPECT_EQ(plugin->seen[0].second, (Rect{{0, 0}, {100, 100}}));  // background first
  EXPECT_EQ(plugin->seen[1].first, clip);
  ASSERT_EQ(out.shapes.size(), 3u);
  bool uploaded = std::any_of(out.textures_delta.set.begin(), out.textures_delta.set.end(),
                              [&](const auto& s) { return s.first == plugin->added; });
  EXPECT_TRUE(uploaded);
  auto prims = ctx.tessellate(out.shapes, 1);
  EXPECT_EQ(std::get<Mesh>(prims.back().primitive).texture_id, plugin->added);
}

TEST(Context, AreaOrderAndHitTesting) {
  Context ctx;
  LayerId a{Order::Middle, Id::make("a")}, b{Order::Middle, Id::make("b")}, tip{Order::Tooltip, Id::make("t")};
  auto frame = [&](bool a_on_top) {
    return ctx.run(RawInput{}, [&](Context& c) {
      c.layer_painter(a).rect_filled({{0, 0}, {1, 1}}, {}, Color32::from_gray(1));
      c.layer_painter(b).rect_filled({{0, 0}, {1, 1}}, {}, Color32::from_gray(2));
      c.layer_painter(tip).rect_filled({{0, 0}, {1, 1}}, {}, Color32::from_gray(3));
      c.set_area_rect(a, {{0, 0}, {100, 100}});
      c.set_area_rect(b, {{50, 50}, {150, 150}});
      c.set_area_rect(tip, {{140, 140}, {160, 160}});
      if (a_on_top) c.move_to_top(a);
    });
  };
  auto grays = [](const FullOutput& o) {
    std::vector<int> v;
    for (const auto& s : o.shapes) v.push_back(std::get<RectShape>(s.shape.v).fill.r);
    return v;
  };
  EXPECT_EQ(grays(frame(false)), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ctx.layer_id_at({75, 75}), b);
  EXPECT_EQ(grays(frame(true)), (std::vector<int>{2, 1, 3}));
  EXPECT_EQ(ctx.layer_id_at({75, 75}), a);
  EXPECT_EQ(ctx.layer_id_at({145, 145}), tip);  // tooltips beat windows
  EXPECT_FALSE(ctx.layer_id_at({500, 500}).has_value());
}

TEST(Context, AnAreaNoLongerShownStopsCoveringWhatIsBelowIt) {
  Context ctx;
  const LayerId modal{Order::Modal, Id::make("modal")};
  auto frame = [&](bool shown) {
    ctx.run(RawInput{}, [&](Context& c) {
      if (!shown) return;
      c.move_to_top(modal);
      c.set_area_rect(modal, {{0, 0}, {100, 100}});
    });
  };
  frame(true);
  EXPECT_EQ(ctx.layer_id_at({50, 50}), modal);
  frame(false);
  EXPECT_FALSE(ctx.layer_id_at({50, 50}).has_value());
}

TEST(Context, ViewportCommandsAndPlatformOutput) {
  Context ctx;
  RawInput raw;
  raw.viewport_mut().native_pixels_per_point = 2.0f;
  ctx.set_zoom_factor(1.5f);
  FullOutput out = ctx.run(raw, [](Context& c) {
    c.send_viewport_cmd(viewport_command::Maximized{true});
    c.send_viewport_cmd(viewport_command::Screenshot{42});
    c.set_cursor_icon(CursorIcon::PointingHand);
    c.copy_text("copied");
    c.open_url("https://example.org", true);
    c.set_ime_output({{{0, 0}, {100, 20}}, {{10, 2}, {11, 18}}});
  });
  EXPECT_FLOAT_EQ(out.pixels_per_point, 3.0f);
  ASSERT_EQ(out.root().commands.size(), 2u);
  EXPECT_TRUE(std::get<viewport_command::Maximized>(out.root().commands[0]).value);
  EXPECT_EQ(std::get<viewport_command::Screenshot>(out.root().commands[1]).user_data, 42u);
  EXPECT_EQ(out.platform_output.cursor_icon, CursorIcon::PointingHand);
  ASSERT_EQ(out.platform_output.commands.size(), 2u);
  EXPECT_EQ(std::get<output_command::CopyText>(out.platform_output.commands[0]).text, "copied");
  EXPECT_TRUE(std::get<output_command::OpenUrl>(out.platform_output.commands[1]).new_tab);
  EXPECT_TRUE(out.platform_output.ime_allowed);
  out = ctx.run(RawInput{}, [](Context&) {});
  EXPECT_TRUE(out.root().commands.empty());
  EXPECT_TRUE(out.platform_output.commands.empty());
}

TEST(Context, ConsumeKeyThroughTheContext) {
  Context ctx;
  RawInput raw;
  raw.events = {KeyEvent{Key::Escape, Key::Escape, true, false, {}}};
  std::vector<bool> got;
  ctx.run(raw, [&](Context& c) {
    got.push_back(c.consume_key({}, Key::Escape));
    got.push_back(c.consume_key({}, Key::Escape));
  });
  EXPECT_EQ(got, (std::vector<bool>{true, false}));
}

TEST(ContextDeathTest, FontsBeforeTheFirstPassStopTheProgram) {
  Context ctx;
  EXPECT_DEATH((void)ctx.fonts(), "No fonts available until first call to Context::run");
}

TEST(ContextFonts, AtlasGoesOutWithTheFrameAndNewFontsWaitForTheNextPass) {
  Context ctx;
  EXPECT_FALSE(ctx.has_fonts());
  std::shared_ptr<const Galley> g;
  FullOutput out = ctx.run(RawInput{}, [&](Context& c) {
    g = c.layout(LayoutJob::simple("Hi", FontId::proportional(14), Color32::white(), 100));
  });
  ASSERT_TRUE(ctx.has_fonts());
  bool atlas = false;
  for (const auto& [id, delta] : out.textures_delta.set)
    atlas |= id == TextureId::managed(0) && delta.image.width() == 2048;
  EXPECT_TRUE(atlas) << "texture 0 is the glyph atlas, uploaded in the frame that made the glyphs";
  // Text uvs are normalised by the atlas size when the context tessellates.
  auto prims =
      ctx.tessellate({{Rect::everything(), Shape(TextShape{{0, 0}, g, {}, Color32::white(), {}, 1.0f, 0.0f})}}, 1.0f);
  ASSERT_FALSE(prims.empty());
  for (const auto& v : std::get<Mesh>(prims[0].primitive).vertices) EXPECT_LE(v.uv.x, 1.0f);
  auto before = ctx.fonts();
  ctx.set_fonts(FontDefinitions::empty());
  EXPECT_EQ(ctx.fonts(), before) << "definitions apply at the next pass";
  (void)ctx.run(RawInput{}, [](Context&) {});
  EXPECT_NE(ctx.fonts(), before);
  EXPECT_TRUE(ctx.fonts()->definitions().font_data.empty());
}

}  // namespace
}  // namespace platform::gui
