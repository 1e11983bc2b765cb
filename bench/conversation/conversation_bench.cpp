// The window while the user scrolls, on Mesa's software GL: a 10,000-message chat and a 1,000-chat list,
// each against the frame of a linked account with nothing in it, drawn in the same run. Then the resident
// memory of the process once a 100,000-message chat has been loaded and scrolled, against the same process
// with nothing loaded. Wall-clock times: the GL driver draws on threads of its own.
#include <GL/gl.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "../common/ratio_reporter.h"
#include "platform/gui/context/context.h"
#include "platform/gui/gl/gl_painter.h"
#include "platform/gui/testing/gl_window.h"
#include "platform/gui/testing/xvfb.h"
#include "tandrel/fonts/fonts.h"
#include "velmora/app/state/app.h"

namespace {

namespace gui = platform::gui;
namespace app = velmora::app;
namespace fs = std::filesystem;
using velmora::backend::WorkerReport;
using R = velmora::backend::WorkerReport;

constexpr std::array<std::uint32_t, 2> kSize{1180, 780};
constexpr gui::Pos2 kOverChatList{200, 400};
constexpr gui::Pos2 kOverMessages{800, 350};

enum class Scene { Empty, ChatList, LongChat };

gui::FontDefinitions bundled_fonts() {
  static const std::optional<tandrel::fonts::SystemInterfaceFont> none;
  static const std::vector<tandrel::fonts::FallbackFace> no_fallbacks;
  tandrel::fonts::FontSetup setup;
  setup.system_fallbacks = false;
  return tandrel::fonts::install(setup, {&none, &no_fallbacks, gui::FontDefinitions::empty()});
}

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

velmora::archive::ChatRow chat_row(int i) {
  velmora::archive::ChatRow r;
  r.id = std::to_string(4915100000000LL + i) + "@s.whatsapp.net";
  r.name = "Chat " + std::to_string(i);
  r.last_activity = 1'700'000'000 - i;
  r.unread = static_cast<std::uint32_t>(i % 3);
  r.kind = velmora::archive::ChatKind::for_chat_id(r.id);
  return r;
}

// Texts of one to a few lines, both sides, a new day every fifty messages.
velmora::archive::StoredMessage text_message(const std::string& chat, int i) {
  static const char* const kTexts[] = {
      "ok", "see you at eight then", "Did you get the photos from Saturday? The last ones came out rather well",
      "I'll call you later, the train is late again and the signal keeps dropping between the stations 🚆",
      "👍"};
  velmora::archive::StoredMessage m;
  m.chat = chat;
  m.id = "M" + std::to_string(i);
  m.from_me = i % 3 == 0;
  m.sender = m.from_me ? "" : chat;
  m.timestamp = 1'600'000'000 + (i / 50) * 86'400 + i;
  m.content = velmora::content::kind::Text{std::string(kTexts[i % 5]) + " #" + std::to_string(i), std::nullopt};
  if (m.from_me) m.status = velmora::archive::MessageStatus::Read;
  return m;
}

// A linked account's window on a private X server, drawn frame by frame.
class Window {
 public:
  std::string error;

  explicit Window(std::size_t chats, std::size_t messages) { error = open(chats, messages); }
  ~Window() {
    app_.reset();
    painter_.reset();
    window_.reset();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  void frame(std::vector<gui::Event> events) {
    gui::RawInput raw;
    raw.screen_rect = gui::Rect::from_min_size({0, 0}, {float(kSize[0]), float(kSize[1])});
    raw.time = time_ += 1.0 / 60;
    raw.events = std::move(events);
    gui::FullOutput out = ctx_.run(std::move(raw), [&](gui::Context& c) {
      app_->update(&c);
      app_->ui(c);
    });
    auto prims = ctx_.tessellate(std::move(out.shapes), out.pixels_per_point);
    painter_->clear(kSize, gui::Color32::black());
    painter_->paint_and_update_textures(kSize, out.pixels_per_point, prims, out.textures_delta);
    glFinish();
    (void)worker_->take_commands();
  }

  // One frame with the wheel turned over `at`: `step` points, away from the newest for `leg` frames, then back.
  void scroll_frame(gui::Pos2 at, float step, std::uint64_t leg) {
    const float dy = (tick_++ / leg) % 2 == 0 ? step : -step;
    frame({gui::PointerMovedEvent{at}, gui::MouseWheelEvent{gui::MouseWheelUnit::Point, {0, dy}, {}, {}}});
  }

 private:
  // The window, the App with `chats` chats and the first opened with `messages` messages; the failure.
  std::string open(std::size_t chats, std::size_t messages) {
    xvfb_ = gui::testing::XvfbServer::start();
    if (!xvfb_) return xvfb_.error();
    auto window = gui::testing::GlWindow::open(gui::testing::GlFlavour::Gl32Core, int(kSize[0]), int(kSize[1]));
    if (!window) return window.error();
    window_ = std::move(*window);
    auto painter = gui::gl::GlPainter::create_for_current_context();
    if (!painter) return "no GL painter";
    painter_ = std::move(*painter);
    std::string pattern = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return "no temporary folder";
    root_ = pattern;
    velmora::paths::DataFolders folders{root_ / "config", root_ / "state", root_ / "cache", root_ / "run"};
    for (const auto& p : {folders.config, folders.state, folders.cache, folders.run}) fs::create_directories(p);
    app::AppStart start;
    start.paths = folders;
    start.start_backend = [&](const velmora::account::Account&) {
      auto [handle, side] = velmora::backend::BackendHandle::connect();
      worker_ = std::move(side);
      return std::move(handle);
    };
    auto made = app::App::create(std::move(start));
    if (!made) return made.error();
    app_ = std::move(*made);
    ctx_.set_fonts(bundled_fonts());
    worker_->report(WorkerReport{R::LinkState{velmora::backend::LinkState::of(velmora::backend::LinkState::Kind::Connected)}});
    std::vector<velmora::archive::ChatRow> rows;
    for (std::size_t i = 0; i < chats; ++i) rows.push_back(chat_row(int(i)));
    if (!rows.empty()) worker_->report(WorkerReport{R::Chats{rows}});
    app_->update(nullptr);
    if (messages > 0 && !rows.empty()) {
      const std::string chat = rows.front().id;
      app_->perform_action(app::action::OpenChat{chat, "", false}, nullptr);
      std::vector<velmora::archive::StoredMessage> page;
      page.reserve(messages);
      for (std::size_t i = 0; i < messages; ++i) page.push_back(text_message(chat, int(i)));
      worker_->report(WorkerReport{R::ChatMessagesChanged{chat, std::move(page), false, true}});
    }
    for (int i = 0; i < 4; ++i) frame({});  // fonts, textures and row heights settle
    return {};
  }

  std::expected<std::unique_ptr<gui::testing::XvfbServer>, std::string> xvfb_ = std::unexpected(std::string());
  std::unique_ptr<gui::testing::GlWindow> window_;
  std::unique_ptr<gui::gl::GlPainter> painter_;
  fs::path root_;
  std::optional<velmora::backend::WorkerEnds> worker_;
  std::unique_ptr<app::App> app_;
  gui::Context ctx_;
  double time_ = 100.0;
  std::uint64_t tick_ = 0;
};

void scroll(benchmark::State& state, Scene scene) {
  Window w(scene == Scene::Empty ? 0 : 1000, scene == Scene::LongChat ? 10'000 : 0);
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const gui::Pos2 at = scene == Scene::LongChat ? kOverMessages : kOverChatList;
  double worst = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    w.scroll_frame(at, 240, 120);
    worst = std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["worst_ms"] = worst;
}

void BM_ScrollLongChat(benchmark::State& state) { scroll(state, Scene::LongChat); }
void BM_ScrollChatList(benchmark::State& state) { scroll(state, Scene::ChatList); }
void BM_EmptyFrame(benchmark::State& state) { scroll(state, Scene::Empty); }

// Resident memory after the window has drawn: the empty account first, while the process is small.
double g_resident_empty = 0, g_resident_full = 0;
void resident(benchmark::State& state, std::size_t messages, double& out) {
  for (auto _ : state) {
    Window w(messages > 0 ? 1000 : 0, messages);
    if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
    // Up through the chat and back, so that rows all along it are laid out and remembered.
    for (int i = 0; i < 400; ++i) w.scroll_frame(kOverMessages, 4000, 200);
    out = resident_mb();
  }
  state.counters["resident_MB"] = out;
}
void BM_ResidentEmpty(benchmark::State& state) { resident(state, 0, g_resident_empty); }
void BM_Resident100kMessages(benchmark::State& state) { resident(state, 100'000, g_resident_full); }

BENCHMARK(BM_ResidentEmpty)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Resident100kMessages)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScrollLongChat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScrollChatList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_ratios::RatioReporter reporter({{"BM_ScrollLongChat", "BM_EmptyFrame"}, {"BM_ScrollChatList", "BM_EmptyFrame"}},
                                       /*wall_clock=*/true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  std::printf("frame while scrolling a 10,000-message chat: %.2f ms, a 1,000-chat list: %.2f ms, empty: %.2f ms\n",
              reporter.time_of("BM_ScrollLongChat"), reporter.time_of("BM_ScrollChatList"),
              reporter.time_of("BM_EmptyFrame"));
  if (g_resident_empty > 0 && g_resident_full > 0)
    std::printf("resident with a 100,000-message chat: %.1f MB, with nothing: %.1f MB (%.2f times, +%.1f MB)\n",
                g_resident_full, g_resident_empty, g_resident_full / g_resident_empty,
                g_resident_full - g_resident_empty);
  benchmark::Shutdown();
  return 0;
}
