// CPU time the window shell spends over 10 idle seconds under Xvfb (a window that asked for no repaint,
// and the windowless loop of the tray), next to a bare SDL window that blocks in SDL_WaitEvent for the
// same time. Ratios are printed at the end.
#include <SDL.h>
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/gui/testing/xvfb.h"
#include "tandrel/shell/run.h"

namespace {

namespace gui = platform::gui;
using namespace std::chrono_literals;
constexpr auto kIdle = 10s;
constexpr auto kSettle = 1s;

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double g_window_cpu = 0, g_headless_cpu = 0, g_bare_cpu = 0;

// Draws one frame, then nothing until the wake that ends the idle time closes it.
struct IdleApp final : tandrel::shell::AppHooks {
  std::atomic<bool>* done;
  bool headless;
  explicit IdleApp(std::atomic<bool>* d, bool h) : done(d), headless(h) {}
  tandrel::shell::WindowPlacement placement() override { return {}; }
  bool translucent() override { return false; }
  bool can_start_hidden() override { return headless; }
  void set_hidden(bool) override {}
  bool hidden() override { return false; }
  std::vector<tandrel::shell::StartSignal> take_start_signals() override { return {}; }
  void attach_window(gui::Context&) override {}
  void logic(gui::Context&) override {}
  void ui(gui::Context& ctx) override {
    if (*done) ctx.send_viewport_cmd(gui::viewport_command::Close{});
  }
  void save() override {}
  tandrel::shell::Rgba8 window_colour() override { return {}; }
  bool quit_requested() override { return true; }
  bool reopen_requested() override { return false; }
  void enter_background() override {}
  tandrel::shell::BackgroundStep background_pass(gui::Context&) override {
    return *done ? tandrel::shell::BackgroundStep::quit() : tandrel::shell::BackgroundStep::idle();
  }
  void on_exit() override {}
};

double idle_shell(bool headless) {
  std::atomic<bool> done = false;
  double start = 0, end = 0;
  tandrel::shell::Waker waker;
  // The measured time starts once the first frame (and the GL driver's start-up) is behind.
  std::thread timer([&] {
    std::this_thread::sleep_for(kSettle);
    start = process_cpu_seconds();
    std::this_thread::sleep_for(kIdle);
    end = process_cpu_seconds();
    done = true;
    waker.wake();
  });
  std::optional<tandrel::shell::FirstWindowTask> none;
  static_cast<void>(
      tandrel::shell::run(std::make_unique<IdleApp>(&done, headless), waker, std::nullopt, headless, none));
  timer.join();
  return end - start;
}

void BM_ShellWindowIdle(benchmark::State& state) {
  for (auto _ : state) g_window_cpu = idle_shell(false);
  state.counters["cpu_ms"] = g_window_cpu * 1e3;
}

void BM_ShellHeadlessIdle(benchmark::State& state) {
  for (auto _ : state) g_headless_cpu = idle_shell(true);
  state.counters["cpu_ms"] = g_headless_cpu * 1e3;
}

void BM_BareSdlWaitEvent(benchmark::State& state) {
  for (auto _ : state) {
    SDL_InitSubSystem(SDL_INIT_VIDEO);
    SDL_Window* w = SDL_CreateWindow("bare", 0, 0, 1180, 780, SDL_WINDOW_OPENGL);
    SDL_GLContext gl = SDL_GL_CreateContext(w);
    SDL_GL_SwapWindow(w);
    const Uint32 stop = SDL_RegisterEvents(1);
    double start = 0, end = 0;
    std::thread timer([stop, &start, &end] {
      std::this_thread::sleep_for(kSettle);
      start = process_cpu_seconds();
      std::this_thread::sleep_for(kIdle);
      end = process_cpu_seconds();
      SDL_Event e{};
      e.type = stop;
      SDL_PushEvent(&e);
    });
    for (SDL_Event e; SDL_WaitEvent(&e) == 1 && e.type != stop;) {
    }
    g_bare_cpu = end - start;
    timer.join();
    SDL_GL_DeleteContext(gl);
    SDL_DestroyWindow(w);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  state.counters["cpu_ms"] = g_bare_cpu * 1e3;
}

BENCHMARK(BM_ShellWindowIdle)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ShellHeadlessIdle)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_BareSdlWaitEvent)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  auto xvfb = gui::testing::XvfbServer::start();
  if (!xvfb) {
    std::fprintf(stderr, "no Xvfb: %s\n", xvfb.error().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nCPU time over %lld idle seconds (ours / bare SDL_WaitEvent window):\n",
              static_cast<long long>(kIdle.count()));
  std::printf("  shell with a window   %8.2f ms vs %8.2f ms  ratio %.2f\n", g_window_cpu * 1e3, g_bare_cpu * 1e3,
              g_bare_cpu > 0 ? g_window_cpu / g_bare_cpu : 0.0);
  std::printf("  shell in the tray     %8.2f ms (no window; a pass every 150 ms)\n", g_headless_cpu * 1e3);
  SDL_Quit();
  return 0;
}
