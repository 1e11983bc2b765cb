// Start-up of the optimised program under Xvfb against the stand-in service: the time from launching it to
// its log line for the first drawn frame, and its resident memory then and once its account is connected.
// A home is linked once, for real (the stand-in's phone scans the pairing text); every linked start begins
// from a copy of it, so it measures a start after linking with an empty archive. A first start (a fresh,
// empty home) is measured as well, and both are set against the peer: a bare SDL2 window with a GL
// context, cleared and shown once; the medians and their ratios are printed after the table. Each start is
// ended through the program's own single-instance channel. Goals: first frame within 250 ms, at most 60 MB
// resident.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../../src/app/tests/program_output.h"
#include "../../src/app/tests/spawn_program.h"
#include "platform/gui/testing/xvfb.h"
#include "velmora_test/chat_server/chat_server.h"
#include "velmora_test/chat_server/phone.h"
#include "velmora_test/chat_server/prekey_service.h"

namespace {
namespace fs = std::filesystem;
namespace cs = velmora_test::chat_server;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velmora::app::testing::Lines;
using velmora::app::testing::slurp;
using velmora::app::testing::spawn_program;
using velmora::app::testing::stand_in_environment;
using velmora::app::testing::wait_exit;

constexpr std::string_view kLinkPrefix = "https://wa.me/settings/linked_devices#";

// Resident memory of a running process in MB; 0 when it cannot be read.
double resident_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The display, the stand-in and a home linked by its phone, made once for the whole run.
struct World {
  std::unique_ptr<platform::gui::testing::XvfbServer> x;
  std::shared_ptr<cs::LinkService> link = cs::LinkService::create();
  std::shared_ptr<cs::PreKeyService> prekeys = std::make_shared<cs::PreKeyService>();
  std::unique_ptr<cs::ChatServer> server;
  fs::path root;
  std::string error;
  int serial = 0;

  World() {
    auto display = platform::gui::testing::XvfbServer::start();
    if (!display) {
      error = display.error();
      return;
    }
    x = std::move(*display);
    cs::Options o;
    o.on_established = link->on_established();
    auto started = cs::ChatServer::start(std::move(o));
    if (!started) {
      error = started.error();
      return;
    }
    server = std::move(*started);
    link->install(*server);
    prekeys->install(*server);
    std::string pattern = (fs::temp_directory_path() / "velmora-startup-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      error = "no temporary folder";
      return;
    }
    root = pattern;
    error = link_template();
  }
  ~World() {
    if (server) server->stop();
    if (!root.empty()) fs::remove_all(root);
  }

  [[nodiscard]] std::vector<std::string> environment(const fs::path& at) const {
    auto env = stand_in_environment(at, x->display(), *server);
    // The benchmark's own process may carry sanitizer or GL settings; the program gets none but the display's.
    env.emplace_back("LIBGL_ALWAYS_SOFTWARE=1");
    return env;
  }

  // Links the home under root/linked through the stand-in's phone, as a user would, and lets it quit.
  std::string link_template() {
    const fs::path at = root / "linked";
    const auto env = environment(at);
    pid_t app = -1;
    const auto launched = velmora::app::testing::launch(VELMORA_EXE, env, root / "link-stderr", app);
    if (!launched) return "the program did not start";
    Lines& lines = *launched;
    std::string failure;
    if (const auto qr = lines.wait_for("link qr: ", 120s); !qr || !qr->starts_with(kLinkPrefix)) {
      failure = "no pairing text";
    } else if (auto first = server->wait_connection(0, 20s); !first) {
      failure = "the program never reached the stand-in";
    } else if (!link->scan(*first, qr->substr(kLinkPrefix.size()))) {
      failure = "the phone could not scan the pairing text";
    } else if (const auto outcome = link->wait_outcome(0, 60s);
               !outcome || outcome->kind != cs::LinkOutcome::Kind::Linked) {
      failure = "the link did not complete";
    } else if (!lines.wait_for("link state: connected", 120s)) {
      failure = "the linked program never connected";
    }
    (void)velmora::app::testing::quit_and_wait(VELMORA_EXE, env, app);
    if (!failure.empty()) return failure + "; log:\n" + slurp(root / "link-stderr");
    fs::remove_all(at / "run");
    return {};
  }
};

World& world() {
  static World w;
  return w;
}

struct Start {
  double first_frame_ms = 0;
  double resident_first_frame = 0;
  double resident_connected = 0;
};

std::map<std::string, std::vector<Start>>& starts() {
  static std::map<std::string, std::vector<Start>> s;
  return s;
}

// One start of the program, on a copy of the linked home or on a fresh one, measured to its first frame and,
// when `connect`, on to its account's connected state.
std::optional<Start> program_start(World& w, bool linked, bool connect, std::string& error) {
  const fs::path at = w.root / ("start-" + std::to_string(++w.serial));
  fs::create_directories(at / "run");
  if (linked) fs::copy(w.root / "linked" / "home", at / "home", fs::copy_options::recursive);
  const auto env = w.environment(at);
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return std::nullopt;
  const auto t0 = Clock::now();
  const pid_t app = spawn_program({VELMORA_EXE, "--basic-key-store"}, env, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  if (app <= 0) return std::nullopt;
  Lines lines(out[0]), log(err[0]);
  std::optional<Start> s;
  if (!log.wait_containing("first frame drawn", 60s)) {
    error = "no first frame; log:\n" + log.seen();
  } else {
    s = Start{std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), resident_mb(app), 0};
    if (connect) {
      if (lines.wait_for("link state: connected", 120s)) {
        s->resident_connected = resident_mb(app);
      } else {
        error = "the account never connected; output:\n" + lines.seen();
        s.reset();
      }
    }
  }
  (void)velmora::app::testing::quit_and_wait(VELMORA_EXE, env, app);
  fs::remove_all(at);
  return s;
}

std::optional<Start> peer_start(World& w, std::string& error) {
  int err[2];
  if (::pipe(err) != 0) return std::nullopt;
  const auto t0 = Clock::now();
  const pid_t peer =
      spawn_program({BARE_WINDOW_EXE}, {"DISPLAY=" + w.x->display(), "LIBGL_ALWAYS_SOFTWARE=1"}, -1, err[1]);
  ::close(err[1]);
  if (peer <= 0) return std::nullopt;
  Lines log(err[0]);
  std::optional<Start> s;
  if (!log.wait_containing("first frame drawn", 60s)) {
    error = "the bare window drew nothing: " + log.seen();
  } else {
    s = Start{std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), resident_mb(peer), 0};
  }
  ::kill(peer, SIGTERM);
  // A peer that does not take the hint within five seconds is ended outright.
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = ::waitpid(peer, nullptr, WNOHANG) == peer;
    if (!ended) ::usleep(10'000);
  }
  if (!ended) {
    ::kill(peer, SIGKILL);
    (void)wait_exit(peer);
  }
  return s;
}

void run(benchmark::State& state, const std::string& name,
         const std::function<std::optional<Start>(World&, std::string&)>& once) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  for (auto _ : state) {
    std::string error;
    const auto s = once(w, error);
    if (!s) return state.SkipWithError(error.empty() ? "the start failed" : error.c_str());
    state.SetIterationTime(s->first_frame_ms / 1000.0);
    state.counters["resident_MB"] = s->resident_first_frame;
    if (s->resident_connected > 0) state.counters["connected_MB"] = s->resident_connected;
    starts()[name].push_back(*s);
  }
}

void BM_LinkedStart(benchmark::State& state) {
  run(state, "linked", [](World& w, std::string& e) { return program_start(w, true, true, e); });
}
void BM_FirstStart(benchmark::State& state) {
  run(state, "first", [](World& w, std::string& e) { return program_start(w, false, false, e); });
}
void BM_BareWindow(benchmark::State& state) { run(state, "peer", peer_start); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double median_of(const std::string& name, double Start::*field) {
  std::vector<double> v;
  for (const Start& s : starts()[name]) v.push_back(s.*field);
  return median(v);
}

}  // namespace

// Each start is one repetition of one iteration; `--runs=N` sets how many (7 by default).
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  int runs = 7;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i > 0 && a.starts_with("--runs=")) {
      runs = std::max(1, std::atoi(argv[i] + 7));
    } else {
      rest.push_back(argv[i]);
    }
  }
  int left = static_cast<int>(rest.size());
  if (benchmark::ReportUnrecognizedArguments(left, rest.data())) return 1;
  for (const auto& [name, fn] : {std::pair{"BM_LinkedStart", &BM_LinkedStart},
                                 {"BM_FirstStart", &BM_FirstStart},
                                 {"BM_BareWindow", &BM_BareWindow}}) {
    benchmark::RegisterBenchmark(name, fn)->Iterations(1)->Repetitions(runs)->UseManualTime()->Unit(
        benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  const double peer_ms = median_of("peer", &Start::first_frame_ms);
  const double peer_mb = median_of("peer", &Start::resident_first_frame);
  std::printf(
      "\nours against the bare window, medians of %d starts (goals: first frame within 250 ms, at most 60 MB)\n", runs);
  for (const auto& [name, label] : {std::pair{"linked", "start after linking"}, {"first", "first start"}}) {
    if (starts()[name].empty() || peer_ms <= 0 || peer_mb <= 0) continue;
    const double ms = median_of(name, &Start::first_frame_ms), mb = median_of(name, &Start::resident_first_frame);
    std::printf("  %-20s first frame %5.0f ms vs %5.0f ms  ratio %.2f;  resident %5.1f MB vs %5.1f MB  ratio %.2f",
                label, ms, peer_ms, ms / peer_ms, mb, peer_mb, mb / peer_mb);
    if (const double c = median_of(name, &Start::resident_connected); c > 0)
      std::printf(";  %5.1f MB once connected", c);
    std::printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}
