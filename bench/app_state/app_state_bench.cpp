// One window frame of the application state on Mesa's software GL: the per-frame update with the frame's
// worker reports, the window pass and painting, with 1,000 chats and a 500-message chat open, against the
// same frame of an application with nothing in it. Wall-clock times: the GL driver draws on threads of its own.
#include <GL/gl.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "../common/ratio_reporter.h"
#include "platform/gui/context/context.h"
#include "platform/gui/gl/gl_painter.h"
#include "platform/gui/testing/gl_window.h"
#include "platform/gui/testing/xvfb.h"
#include "velmora/app/state/app.h"

namespace {

namespace gui = platform::gui;
namespace app = velmora::app;
namespace fs = std::filesystem;
using velmora::backend::WorkerReport;
using R = velmora::backend::WorkerReport;

fs::path make_root() {
  std::string pattern = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
}

velmora::archive::ChatRow chat_row(int i) {
  velmora::archive::ChatRow r;
  r.id = std::to_string(4915100000000LL + i) + "@s.whatsapp.net";
  r.name = "Chat " + std::to_string(i);
  r.last_activity = 1'700'000'000 - i;
  r.unread = static_cast<std::uint32_t>(i % 3);
  return r;
}

velmora::archive::StoredMessage text_message(const std::string& chat, int i) {
  velmora::archive::StoredMessage m;
  m.chat = chat;
  m.id = "M" + std::to_string(i);
  m.sender = chat;
  m.from_me = i % 2 == 0;
  m.timestamp = 1'600'000'000 + i;
  m.content = velmora::content::kind::Text{"message number " + std::to_string(i) + " with a few words in it", {}};
  return m;
}

void frame_on_software_gl(benchmark::State& state, bool full) {
  auto xvfb = gui::testing::XvfbServer::start();
  if (!xvfb) return state.SkipWithError(xvfb.error().c_str());
  const std::array<uint32_t, 2> size{1180, 780};
  auto window = gui::testing::GlWindow::open(gui::testing::GlFlavour::Gl32Core, int(size[0]), int(size[1]));
  if (!window) return state.SkipWithError(window.error().c_str());
  auto painter = gui::gl::GlPainter::create_for_current_context();
  if (!painter) return state.SkipWithError("no GL painter");

  const fs::path root = make_root();
  velmora::paths::DataFolders folders{root / "config", root / "state", root / "cache", root / "run"};
  for (const auto& p : {folders.config, folders.state, folders.cache, folders.run}) fs::create_directories(p);
  std::optional<velmora::backend::WorkerEnds> worker;
  app::AppStart start;
  start.paths = folders;
  start.start_backend = [&](const velmora::account::Account&) {
    auto [handle, side] = velmora::backend::BackendHandle::connect();
    worker = std::move(side);
    return std::move(handle);
  };
  auto made = app::App::create(std::move(start));
  if (!made) return state.SkipWithError(made.error().c_str());
  auto& a = **made;
  std::string open;
  if (full) {
    std::vector<velmora::archive::ChatRow> rows;
    for (int i = 0; i < 1000; ++i) rows.push_back(chat_row(i));
    open = rows.front().id;
    std::vector<velmora::archive::StoredMessage> page;
    for (int i = 0; i < 500; ++i) page.push_back(text_message(open, i));
    worker->report(WorkerReport{R::Chats{std::move(rows)}});
    worker->report(WorkerReport{R::ChatMessagesChanged{open, std::move(page), false, false}});
    a.update(nullptr);
    a.perform_action(app::action::OpenChat{open, "", false}, nullptr);
  }
  gui::Context ctx;
  std::int64_t tick = 0;
  auto one_frame = [&] {
    if (full) {
      // What a busy worker sends in a frame: a chat moving up and a message changing.
      auto row = chat_row(static_cast<int>(500 + tick % 500));
      row.last_activity = 1'700'000'000 + ++tick;
      worker->report(WorkerReport{R::ChatUpdated{std::move(row)}});
      worker->report(WorkerReport{R::MessageUpdated{text_message(open, static_cast<int>(tick % 500))}});
    }
    gui::RawInput raw;
    raw.screen_rect = gui::Rect::from_min_size({0, 0}, {float(size[0]), float(size[1])});
    gui::FullOutput out = ctx.run(std::move(raw), [&](gui::Context& c) {
      a.update(&c);
      a.ui(c);
    });
    auto prims = ctx.tessellate(std::move(out.shapes), out.pixels_per_point);
    (*painter)->clear(size, gui::Color32::black());
    (*painter)->paint_and_update_textures(size, out.pixels_per_point, prims, out.textures_delta);
    glFinish();
    (void)worker->take_commands();
  };
  for (int i = 0; i < 3; ++i) one_frame();  // fonts and textures settle
  for (auto _ : state) one_frame();
  state.SetLabel(window.value()->version());
  made->reset();
  std::error_code ec;
  fs::remove_all(root, ec);
}

void BM_FrameFull(benchmark::State& state) { frame_on_software_gl(state, true); }
void BM_FrameEmpty(benchmark::State& state) { frame_on_software_gl(state, false); }
BENCHMARK(BM_FrameFull)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrameEmpty)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_ratios::RatioReporter reporter({{"BM_FrameFull", "BM_FrameEmpty"}}, /*wall_clock=*/true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  std::printf("frame with 1,000 chats and a 500-message chat: %.2f ms\n", reporter.time_of("BM_FrameFull"));
  benchmark::Shutdown();
  return 0;
}
