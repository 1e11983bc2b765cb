// Frame CPU time of the widget gallery (UI pass and tessellation) while touchpad scrolling runs over its
// list, with smooth scrolling active (momentum on: samples taken every frame, the delta amplified and
// locked to one axis) against the same frames without it. The ratio is printed at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "../common/figures.h"
#include "gallery.h"
#include "tandrel/scroll/smooth_scroll.h"

namespace {

using namespace platform::gui;

bench_common::Figures& seconds_per_frame() {
  static bench_common::Figures r;
  return r;
}

// A touchpad swipe over the chat list, one precise wheel event a frame, up and down in turn so the list
// keeps moving.
RawInput input(double t, std::uint64_t frame, Pos2 over_list) {
  RawInput raw;
  raw.screen_rect = Rect::from_min_size({0, 0}, {640, 480});
  raw.time = t;
  raw.events.push_back(PointerMovedEvent{over_list});
  const float dy = (frame / 30) % 2 == 0 ? -6.0f : 6.0f;
  raw.events.push_back(MouseWheelEvent{MouseWheelUnit::Point, {0.4f, dy}, TouchPhase::Move, {}});
  return raw;
}

void gallery_frames(benchmark::State& state, bool smooth, const char* key) {
  Context ctx;
  gallery::GalleryState st;
  tandrel::scroll::SmoothScroll scroll;
  scroll.set_momentum(true);
  double t = 1;
  std::uint64_t n = 0;
  auto frame = [&] {
    t += 1.0 / 60;
    FullOutput out = ctx.run(input(t, n++, {80, 200}), [&](Context& c) {
      if (smooth) scroll.update(c);
      gallery::show_gallery(c, st);
    });
    return ctx.tessellate(std::move(out.shapes), out.pixels_per_point);
  };
  (void)frame();
  const auto t0 = std::chrono::steady_clock::now();
  double frames = 0;
  for (auto _ : state) {
    auto prims = frame();
    benchmark::DoNotOptimize(prims);
    ++frames;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  bench_common::keep_lowest(seconds_per_frame(), key, seconds / std::max(frames, 1.0));
}

void BM_GalleryFrameSmoothScroll(benchmark::State& state) { gallery_frames(state, true, "smooth"); }
BENCHMARK(BM_GalleryFrameSmoothScroll)->Unit(benchmark::kMicrosecond)->Repetitions(5);

// Peer: the same frames with the toolkit's own wheel handling only.
void BM_GalleryFramePlainScroll(benchmark::State& state) { gallery_frames(state, false, "plain"); }
BENCHMARK(BM_GalleryFramePlainScroll)->Unit(benchmark::kMicrosecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nframe CPU time (ours / peer; lower is better):\n");
  bench_common::print_ratio(seconds_per_frame(), "gallery frame: smooth scrolling vs without", "smooth", "plain", "us",
                            1e6);
  return 0;
}
