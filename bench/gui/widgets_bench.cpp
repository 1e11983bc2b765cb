// Frame CPU time of the widget gallery (UI pass and tessellation), and of a scroll area of N rows that lays
// out only the visible ones, for N from 100 to 10,000 (it must stay flat), against the same area laying out
// every row. Ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "../common/figures.h"
#include "gallery.h"
#include "platform/gui/layout/scroll_area.h"

namespace {

using namespace platform::gui;

bench_common::Figures& seconds_per_frame() {
  static bench_common::Figures r;
  return r;
}

void keep_best(const std::string& key, double seconds, double frames) {
  bench_common::keep_lowest(seconds_per_frame(), key, seconds / std::max(frames, 1.0));
}

RawInput input(double t) {
  RawInput raw;
  raw.screen_rect = Rect::from_min_size({0, 0}, {640, 480});
  raw.time = t;
  return raw;
}

void BM_GalleryFrame(benchmark::State& state) {
  Context ctx;
  gallery::GalleryState st;
  double t = 1;
  (void)ctx.run(input(t), [&](Context& c) { gallery::show_gallery(c, st); });
  auto t0 = std::chrono::steady_clock::now();
  double frames = 0;
  for (auto _ : state) {
    t += 1.0 / 60;
    FullOutput out = ctx.run(input(t), [&](Context& c) { gallery::show_gallery(c, st); });
    auto prims = ctx.tessellate(std::move(out.shapes), out.pixels_per_point);
    benchmark::DoNotOptimize(prims);
    ++frames;
  }
  keep_best("gallery", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), frames);
}
BENCHMARK(BM_GalleryFrame)->Unit(benchmark::kMicrosecond)->Repetitions(3);

void row(Ui& ui, size_t i) {
  auto [rect, resp] = ui.allocate_exact_size({300, 20}, Sense::click_only());
  if (ui.is_rect_visible(rect))
    ui.painter().rect_filled(rect, {}, i % 2 ? Color32::from_gray(40) : Color32::from_gray(50));
}

void scroll_frames(benchmark::State& state, bool virtualised, const std::string& key) {
  const size_t rows = size_t(state.range(0));
  Context ctx;
  double t = 1;
  auto frame = [&] {
    t += 1.0 / 60;
    return ctx.run(input(t), [&](Context& c) {
      Ui ui(c, LayerId::background(), Id::make("root"), Rect::from_min_size({0, 0}, {640, 480}),
            Rect::from_min_size({0, 0}, {640, 480}));
      ScrollArea area = ScrollArea::vertical().max_height(400).vertical_scroll_offset(float(rows) * 23 / 2);
      if (virtualised) {
        area.show_rows(ui, 20, rows, [&](Ui& u, size_t a, size_t b) {
          for (size_t i = a; i < b; ++i) row(u, i);
        });
      } else {
        area.show(ui, [&](Ui& u) {
          for (size_t i = 0; i < rows; ++i) row(u, i);
        });
      }
    });
  };
  (void)frame();
  auto t0 = std::chrono::steady_clock::now();
  double frames = 0;
  for (auto _ : state) {
    FullOutput out = frame();
    benchmark::DoNotOptimize(out);
    ++frames;
  }
  keep_best(key + std::to_string(rows), std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
            frames);
}

void BM_ScrollRowsVisibleOnly(benchmark::State& state) { scroll_frames(state, true, "visible_only_"); }
BENCHMARK(BM_ScrollRowsVisibleOnly)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->Repetitions(3);

// Peer: the same area laying out every row and culling by visibility.
void BM_ScrollRowsAllLaidOut(benchmark::State& state) { scroll_frames(state, false, "all_rows_"); }
BENCHMARK(BM_ScrollRowsAllLaidOut)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond)->Repetitions(3);

void print(const char* what, const std::string& a, const std::string& b) {
  bench_common::print_ratio(seconds_per_frame(), what, a, b, "us", 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nframe CPU time (ours / peer; lower is better):\n");
  if (seconds_per_frame().contains("gallery"))
    std::printf("%-44s %10.1f us\n", "gallery frame", seconds_per_frame().at("gallery") * 1e6);
  print("10,000 rows vs 100 rows, visible rows only", "visible_only_10000", "visible_only_100");
  print("10,000 rows: visible only vs every row", "visible_only_10000", "all_rows_10000");
  print("100 rows: visible only vs every row", "visible_only_100", "all_rows_100");
  return 0;
}
