#include "tandrel/shell/run.h"

#include <atomic>
#include <charconv>
#include <fstream>
#include <thread>

#include "app_icon.h"
#include "platform/log/log.h"
#include "tandrel/a11y/atspi.h"
#include "tandrel/autostart/app_id.h"
#include "tandrel/file/atomic_write.h"
#include "tandrel/icons/icons.h"
#include "tandrel/shell/stall.h"
#include "tandrel/shell/window.h"
#include "tandrel/titlebar/titlebar.h"

namespace tandrel::shell {
namespace {

namespace gui = platform::gui;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::atomic<bool> g_translucent = false;
std::atomic<bool> g_transparent_clear = false;

using AppSlot = std::unique_ptr<AppHooks>;

// The window's hold on the application: taken out of the slot, put back when the window goes.
class Lease {
 public:
  explicit Lease(AppSlot& slot) : slot_(slot) {
    if (!slot_) platform::log::panic("the shell hands out one lease per window");
    app_ = std::move(slot_);
  }
  ~Lease() { slot_ = std::move(app_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  AppHooks& app() {
    if (!app_) platform::log::panic("held until dropped");
    return *app_;
  }

 private:
  AppSlot& slot_;
  AppSlot app_;
};

void fire(std::vector<StartSignal> signals) {
  for (StartSignal& s : signals) s();
}

// What the native window drives for as long as it exists.
class ShellApp final : public gui::shell::App {
 public:
  ShellApp(AppSlot& slot, std::optional<FirstWindowTask> task, SDL_Window* window)
      : lease_(slot), task_(std::move(task)), window_(window) {}

  AppHooks& app() { return lease_.app(); }

  void logic(gui::Context& ctx) override {
    if (pending_) stall_.record(*std::exchange(pending_, std::nullopt));
    const auto start = Clock::now();
    if (!std::exchange(first_frame_done_, true)) window::ensure_window_on_monitor(ctx, window_);
    app().logic(ctx);
    pending_ = Clock::now() - start;
  }

  void update(gui::Context& ctx) override {
    const auto before = std::exchange(pending_, std::nullopt).value_or(Clock::duration::zero());
    const auto start = Clock::now();
    app().ui(ctx);
    std::vector<StartSignal> signals = app().take_start_signals();
    if (task_) {
      start_first_window_task(std::move(*std::exchange(task_, std::nullopt)), std::move(signals));
    } else {
      fire(std::move(signals));
    }
    stall_.record(before + (Clock::now() - start));
  }

  std::optional<gui::Color32> clear_color() override {
    if (g_transparent_clear) return gui::Color32::transparent();
    const Rgba8 c = app().window_colour();
    return gui::Color32{c.r, c.g, c.b, g_translucent ? c.a : std::uint8_t{255}};
  }

 private:
  static void start_first_window_task(FirstWindowTask task, std::vector<StartSignal> signals) {
    auto body = [task = std::move(task), signals = std::move(signals)]() mutable {
      if (task()) fire(std::move(signals));
    };
    try {
      std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
      // Without a thread the task still runs, at the cost of this one frame.
      platform::log::error("tandrel_shell", "cannot start the first window's task: {}", e.what());
      body();
    }
  }

  Lease lease_;
  std::optional<FirstWindowTask> task_;
  SDL_Window* window_;
  StallWatch stall_;
  std::optional<Clock::duration> pending_;
  bool first_frame_done_ = false;
};

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  return args;
}

gui::shell::NativeOptions window_options(AppHooks& app) {
  g_translucent = app.translucent();
  const WindowPlacement placement = app.placement();
  gui::shell::NativeOptions o;
  o.title = "Velmora";
  o.app_id = autostart::app_id("velmora").id;
  o.inner_size = initial_inner_size(process_arguments(), placement);
  o.min_inner_size = gui::Vec2{400, 300};
  o.position = initial_position(placement);
  o.maximized = placement.maximized;
  o.transparent = g_translucent;
  o.decorations = !titlebar::enabled();
  o.icon = icons::rasterize_svg(shell_internal::kAppIconSvg, 128);
  if (!o.icon) o.icon = icons::fallback_disc_image(128);
  o.vsync = true;
  o.dithering = true;
  return o;
}

enum class Next { Window, Background, Quit };

}  // namespace

void set_custom_title_bar(bool on) noexcept { titlebar::set_enabled(on); }
bool custom_title_bar() noexcept { return titlebar::enabled(); }
void set_transparent_clear(bool on) noexcept { g_transparent_clear = on; }
bool transparent_clear() noexcept { return g_transparent_clear; }
bool translucent_window() noexcept { return g_translucent; }

gui::Vec2 initial_inner_size(std::span<const std::string> args, const WindowPlacement& placement) {
  auto valid = [](float v) { return std::isfinite(v) && v > 0 && v <= 16384; };
  gui::Vec2 size{1180, 780};
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--demo-size") continue;
    const std::string_view value = args[i + 1];
    const auto x = value.find('x');
    if (x == std::string_view::npos) break;
    float w = 0, h = 0;
    const auto [wp, we] = std::from_chars(value.data(), value.data() + x, w);
    const auto [hp, he] = std::from_chars(value.data() + x + 1, value.data() + value.size(), h);
    // A size no window can have (0, negative) is ignored like an unreadable one.
    if (we == std::errc{} && he == std::errc{} && wp == value.data() + x && hp == value.data() + value.size() &&
        valid(w) && valid(h)) {
      size = {w, h};
    }
    break;
  }
  if (placement.width && placement.height && valid(*placement.width) && valid(*placement.height)) {
    size = {*placement.width, *placement.height};
  }
  return size;
}

std::optional<gui::Pos2> initial_position(const WindowPlacement& placement) {
  auto valid = [](float v) { return std::isfinite(v) && std::fabs(v) <= 32768; };
  if (placement.x && placement.y && valid(*placement.x) && valid(*placement.y)) {
    return gui::Pos2{*placement.x, *placement.y};
  }
  return std::nullopt;
}

std::expected<void, gui::shell::ShellError> run(std::unique_ptr<AppHooks> app, Waker waker,
                                                std::optional<WaitFunction> wait_function, bool start_hidden,
                                                std::optional<FirstWindowTask>& first_window_task) {
  file::mark_ui_thread();
  AppSlot slot = std::move(app);
  Next next = Next::Window;
  if (start_hidden && slot->can_start_hidden()) {
    slot->set_hidden(true);
    fire(slot->take_start_signals());
    next = Next::Background;
  }
  for (;;) {
    if (next == Next::Window) {
      std::optional<FirstWindowTask> task = std::exchange(first_window_task, std::nullopt);
      if (!slot) platform::log::panic("the app waits in the shell until the window takes it");
      auto shell = gui::shell::Shell::create(window_options(*slot));
      if (!shell) return std::unexpected(shell.error());
      gui::Context& ctx = (*shell)->context();
      waker.set_context(ctx);
      // Without the system's frame the window system moves and resizes the window on presses that the
      // title bar's hit test marks.
      auto hit_test = titlebar::enabled() ? titlebar::install_hit_test((*shell)->sdl_window(), ctx) : nullptr;
      // Screen readers read the window's tree over AT-SPI; without an accessibility bus this stays off.
      auto screen_reader = a11y::attach(ctx, {"Velmora", "Velmora", [waker] { waker.wake(); }});
      {
        ShellApp window_app(slot, std::move(task), (*shell)->sdl_window());
        window_app.app().attach_window(ctx);
        (*shell)->run(window_app);
        window_app.app().save();
      }
      waker.clear_context();
      screen_reader.reset();
      hit_test.reset();
      shell->reset();
      if (!slot) {
        platform::log::error("tandrel_shell", "the window closed without returning the app state");
        return {};
      }
      if (slot->quit_requested()) {
        next = Next::Quit;
      } else if (slot->reopen_requested()) {
        next = Next::Window;
      } else {
        next = slot->hidden() ? Next::Background : Next::Quit;
      }
    } else if (next == Next::Background) {
      gui::Context headless;
      if (slot) slot->enter_background();
      while (next == Next::Background) {
        headless.begin_pass(gui::RawInput{});
        const BackgroundStep step = slot ? slot->background_pass(headless) : BackgroundStep::quit();
        static_cast<void>(headless.end_pass());
        switch (step.kind) {
          case BackgroundStep::Kind::Idle:
            sleep_pumping_messages(wait_function, waker.signal(), 150ms);
            break;
          case BackgroundStep::Kind::Sleep:
            sleep_pumping_messages(wait_function, waker.signal(), step.sleep);
            break;
          case BackgroundStep::Kind::ShowWindow:
            next = Next::Window;
            break;
          case BackgroundStep::Kind::Quit:
            next = Next::Quit;
            break;
        }
      }
    } else {
      if (slot) slot->on_exit();
      return {};
    }
  }
}

}  // namespace tandrel::shell
