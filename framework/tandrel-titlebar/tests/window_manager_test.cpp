// The title bar with a real window manager: openbox on a private Xvfb, the shell's borderless window with
// its hit test installed, and xdotool pressing and dragging like a user. Dragging the header strip moves
// the window, each of the eight resize zones resizes it from its side or corner, and a double click on
// the strip maximises it.
#include <SDL.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "platform/gui/layout/containers.h"
#include "platform/gui/shell/shell.h"
#include "platform/gui/testing/xvfb.h"
#include "platform/gui/widgets/widgets.h"
#include "tandrel/titlebar/titlebar.h"

namespace tandrel::titlebar {
namespace {

namespace gui = platform::gui;
using namespace std::chrono_literals;

using platform::gui::testing::run_command;

// Polls until `cond` holds or a generous deadline passes (the window manager works at its own pace).
template <typename F>
bool eventually(F&& cond) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class Openbox {
 public:
  Openbox() {
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Openbox() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const {
    return eventually(
        [] { return run_command("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; });
  }

 private:
  pid_t pid_ = -1;
};

struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
  bool maximized = false;
};

struct TitleBarApp : gui::shell::App {
  SDL_Window* window = nullptr;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> frames{0};
  std::mutex mu;
  Geometry geometry;

  void update(gui::Context& ctx) override {
    gui::central_panel(ctx, [&](gui::Ui& ui) {
      drag_region(ui, gui::Rect::from_min_size({0, 0}, {ui.max_rect().width(), 60}));
    });
    gui::Ui root(ctx, gui::LayerId::background(), gui::Id::make("root"), ctx.screen_rect(), ctx.screen_rect());
    caption_buttons(root, {}, {});
    resize_borders(root);
    Geometry g;
    SDL_GetWindowPosition(window, &g.x, &g.y);
    SDL_GetWindowSize(window, &g.w, &g.h);
    g.maximized = (SDL_GetWindowFlags(window) & SDL_WINDOW_MAXIMIZED) != 0;
    {
      std::lock_guard lock(mu);
      geometry = g;
    }
    ++frames;
    ctx.request_repaint_after(gui::Duration(0.03));
    if (done) ctx.send_viewport_cmd(gui::viewport_command::Close{});
  }
  Geometry now() {
    std::lock_guard lock(mu);
    return geometry;
  }
};

TEST(TitleBarWithAWindowManager, DragResizeFromEveryZoneAndDoubleClickToMaximise) {
  auto xvfb = gui::testing::XvfbServer::start();
  ASSERT_TRUE(xvfb.has_value()) << xvfb.error();
  ASSERT_FALSE(run_command("command -v openbox").empty()) << "openbox is missing (scripts/packages/gui.txt)";
  ASSERT_FALSE(run_command("command -v xdotool").empty()) << "xdotool is missing (scripts/packages/gui.txt)";
  Openbox wm;
  ASSERT_TRUE(wm.ready()) << "openbox did not start";
  set_enabled(true);
  gui::shell::NativeOptions options;
  options.title = "Velmora titlebar";
  options.inner_size = {600, 400};
  options.position = gui::Pos2{200, 200};
  options.decorations = false;
  options.vsync = false;
  auto sh = gui::shell::Shell::create(options);
  ASSERT_TRUE(sh.has_value()) << gui::shell::message(sh.error());
  TitleBarApp app;
  app.window = (*sh)->sdl_window();
  auto hit_test = install_hit_test(app.window, (*sh)->context());
  std::vector<std::string> failures;

  std::thread driver([&] {
    if (!eventually([&] { return app.frames > 3; })) failures.push_back("the window drew no frames");
    // Bounded: --sync alone would wait for ever for a window that never shows.
    const std::string win = run_command("timeout 20 xdotool search --sync --name 'Velmora titlebar' | head -1");
    if (win.empty()) failures.push_back("xdotool found no window");
    // Waits until the window has drawn `n` more frames, so the toolkit has laid out what the pointer is over.
    auto frames_pass = [&](std::uint64_t n) {
      const std::uint64_t from = app.frames;
      return eventually([&] { return app.frames >= from + n; });
    };
    // Presses at a point of the window (its coordinates) and steers the pointer until `arrived` holds, then
    // releases. The window manager follows the pointer from wherever it was when it took the pointer, and
    // motion before that is lost, so each step moves the pointer by what the window still lacks
    // (`missing`, in pixels) instead of to a fixed point.
    auto drag = [&](int from_x, int from_y, auto missing, auto arrived) {
      // A press the window manager did not take (the toolkit had not seen the pointer yet, under load) moves
      // nothing: release and press again.
      for (int attempt = 0; attempt < 5; ++attempt) {
        const Geometry g = app.now();
        int px = g.x + from_x, py = g.y + from_y;
        run_command("xdotool mousemove " + std::to_string(px) + " " + std::to_string(py));
        frames_pass(2);
        std::this_thread::sleep_for(100ms);  // pacing only: a retry follows a press that was not taken
        run_command("xdotool mousedown 1");
        std::this_thread::sleep_for(150ms);
        const auto give_up = std::chrono::steady_clock::now() + 3s;
        bool ok = false;
        while (!(ok = arrived()) && std::chrono::steady_clock::now() < give_up) {
          const auto [mx, my] = missing(app.now());
          px += mx;
          py += my;
          run_command("xdotool mousemove " + std::to_string(px) + " " + std::to_string(py));
          frames_pass(2);
        }
        run_command("xdotool mouseup 1");
        frames_pass(2);
        if (ok) return true;
      }
      return false;
    };
    if (failures.empty()) {
      const Geometry start = app.now();
      const auto moved = [&] {
        const Geometry g = app.now();
        return g.x == start.x + 80 && g.y == start.y + 60 && g.w == start.w;
      };
      if (!drag(
              300, 30,
              [&](const Geometry& g) {
                return std::pair{start.x + 80 - g.x, start.y + 60 - g.y};
              },
              moved)) {
        failures.push_back("the strip did not move the window");
      }
      frames_pass(2);
      struct Zone {
        const char* name;
        float fx, fy;  // where in the window, as fractions (0: left or top edge, 1: right or bottom)
        int dx, dy;    // outwards
      };
      const Zone zones[] = {{"north", 0.5f, 0, 0, -30},   {"south", 0.5f, 1, 0, 30},     {"east", 1, 0.5f, 30, 0},
                            {"west", 0, 0.5f, -30, 0},    {"north-east", 1, 0, 30, -30}, {"north-west", 0, 0, -30, -30},
                            {"south-east", 1, 1, 30, 30}, {"south-west", 0, 1, -30, 30}};
      for (const Zone& z : zones) {
        const Geometry before = app.now();
        const int px = z.fx == 0 ? 2 : z.fx == 1 ? before.w - 3 : int(float(before.w) * z.fx);
        const int py = z.fy == 0 ? 2 : z.fy == 1 ? before.h - 3 : int(float(before.h) * z.fy);
        // The edge that moves: the right or bottom one grows the size, the left or top one moves the origin.
        const auto missing = [&](const Geometry& g) {
          const int mx = z.dx > 0 ? before.w + z.dx - g.w : z.dx < 0 ? before.x + z.dx - g.x : 0;
          const int my = z.dy > 0 ? before.h + z.dy - g.h : z.dy < 0 ? before.y + z.dy - g.y : 0;
          return std::pair{mx, my};
        };
        const bool ok = drag(px, py, missing, [&] {
          const Geometry g = app.now();
          // Growing outwards: wider or taller by the motion, and the left or top edge follows the pointer.
          const bool width = g.w == before.w + std::abs(z.dx), height = g.h == before.h + std::abs(z.dy);
          const bool x = g.x == before.x + std::min(z.dx, 0), y = g.y == before.y + std::min(z.dy, 0);
          return width && height && x && y;
        });
        frames_pass(2);
        if (!ok) {
          const Geometry g = app.now();
          failures.push_back(std::string(z.name) + " did not resize: " + std::to_string(before.w) + "x" +
                             std::to_string(before.h) + "+" + std::to_string(before.x) + "+" +
                             std::to_string(before.y) + " -> " + std::to_string(g.w) + "x" + std::to_string(g.h) + "+" +
                             std::to_string(g.x) + "+" + std::to_string(g.y));
        }
      }
      const Geometry g = app.now();
      run_command("xdotool mousemove " + std::to_string(g.x + 300) + " " + std::to_string(g.y + 30));
      frames_pass(2);
      // A person's double click: each press held a moment, so the window manager's move has begun (and
      // ends with the release) before the second press comes.
      // The 300 ms between the presses is measured when the window takes them in, so a loaded machine can
      // stretch one double click past it; a few tries tell a broken double click from a slow one.
      bool maximised = false;
      for (int attempt = 0; attempt < 4 && !maximised; ++attempt) {
        run_command("xdotool mousedown 1 sleep 0.05 mouseup 1 sleep 0.06 mousedown 1 sleep 0.05 mouseup 1");
        maximised = eventually([&] { return app.now().maximized; });
        frames_pass(2);
      }
      if (!maximised) failures.push_back("a double click did not maximise");
    }
    app.done = true;
    (*sh)->wake();
  });
  (*sh)->run(app);
  driver.join();
  for (const std::string& f : failures) ADD_FAILURE() << f;
  hit_test.reset();
  sh->reset();
  set_enabled(false);
  SDL_Quit();
}

}  // namespace
}  // namespace tandrel::titlebar
