// Tessellation throughput and whole-frame cost of a typical chat-list frame.
#include <GL/gl.h>
#include <benchmark/benchmark.h>

#include <cstdio>

#include "chat_scene.h"
#include "platform/gui/gl/gl_painter.h"
#include "platform/gui/testing/gl_window.h"
#include "platform/gui/testing/xvfb.h"

namespace {

using namespace velmora_bench;

std::vector<ClippedShape> scene_shapes(Context& ctx) {
  ChatScene scene;
  FullOutput out = ctx.run(RawInput{}, [&](Context& c) { scene.paint(c); });
  return out.shapes;
}

void BM_TessellateChatList(benchmark::State& state) {
  const float ppp = float(state.range(0)) / 100.0f;
  Context ctx;
  auto shapes = scene_shapes(ctx);
  size_t vertices = 0;
  for (auto _ : state) {
    auto prims = tessellate_shapes(ppp, {}, shapes);
    size_t v = 0;
    for (const auto& p : prims) {
      if (const auto* m = std::get_if<Mesh>(&p.primitive)) v += m->vertices.size();
    }
    vertices += v;
    benchmark::DoNotOptimize(prims);
  }
  state.counters["shapes"] = double(shapes.size());
  state.counters["vertices/frame"] = double(vertices) / double(state.iterations());
  state.counters["vertices/s"] = benchmark::Counter(double(vertices), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TessellateChatList)->Arg(100)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_ContextRunChatList(benchmark::State& state) {
  Context ctx;
  ChatScene scene;
  for (auto _ : state) {
    FullOutput out = ctx.run(RawInput{}, [&](Context& c) { scene.paint(c); });
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ContextRunChatList)->Unit(benchmark::kMicrosecond);

// Input to pixels: run the UI, tessellate, paint on Mesa's software GL and wait for it to finish.
void BM_WholeFrameSoftwareGl(benchmark::State& state) {
  auto flavour = state.range(0) == 21 ? platform::gui::testing::GlFlavour::Gl21Compat
                                      : platform::gui::testing::GlFlavour::Gl32Core;
  auto xvfb = platform::gui::testing::XvfbServer::start();
  if (!xvfb) {
    state.SkipWithError(xvfb.error().c_str());
    return;
  }
  const std::array<uint32_t, 2> size{380, 900};
  auto window = platform::gui::testing::GlWindow::open(flavour, int(size[0]), int(size[1]));
  if (!window) {
    state.SkipWithError(window.error().c_str());
    return;
  }
  auto painter = gl::GlPainter::create_for_current_context();
  if (!painter) {
    state.SkipWithError("no GL painter");
    return;
  }
  Context ctx;
  ChatScene scene;
  ColorImage atlas = ColorImage::filled({64, 64}, Color32::white());
  (void)ctx.tex_manager()->set(TextureId::managed(0), {atlas, {}, {}});
  (void)ctx.tex_manager()->alloc("avatar", ColorImage::filled({96, 96}, Color32::from_rgb(200, 120, 80)), {});
  for (auto _ : state) {
    FullOutput out = ctx.run(RawInput{}, [&](Context& c) { scene.paint(c); });
    auto prims = ctx.tessellate(std::move(out.shapes), out.pixels_per_point);
    (*painter)->clear(size, Color32::black());
    (*painter)->paint_and_update_textures(size, out.pixels_per_point, prims, out.textures_delta);
    glFinish();
  }
  state.SetLabel(window.value()->version());
}
BENCHMARK(BM_WholeFrameSoftwareGl)->Arg(32)->Arg(21)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
