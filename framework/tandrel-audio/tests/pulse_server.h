// A private PulseAudio server for one test: its own runtime folder and socket, null sinks named by the
// test, and the test process pointed at it (and at no system bus, so thread priority takes its fallback).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "velmora_test/servers/process.h"

namespace tandrel::audio::testing {

class PulseServer {
 public:
  explicit PulseServer(const std::vector<std::string>& modules) {
    socket_ = (dir_.path() / "native").string();
    std::vector<std::string> argv{"/usr/bin/env",
                                  "HOME=" + dir_.path().string(),
                                  "XDG_RUNTIME_DIR=" + dir_.path().string(),
                                  "PULSE_RUNTIME_PATH=" + (dir_.path() / "rt").string(),
                                  "PULSE_STATE_PATH=" + (dir_.path() / "st").string(),
                                  "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
                                  "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent",
                                  "pulseaudio",
                                  "-n",
                                  "--daemonize=no",
                                  "--exit-idle-time=-1",
                                  "--disable-shm",
                                  "--use-pid-file=no",
                                  "--log-target=stderr",
                                  "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_};
    for (const auto& m : modules) argv.push_back("--load=" + m);
    auto child = velmora_test::servers::ChildProcess::start(argv, (dir_.path() / "pulse.log").string());
    if (child) child_.emplace(std::move(*child));
    ::setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
    ::setenv("PULSE_CLIENTCONFIG", "/dev/null", 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    ready_ = wait_for_socket();
  }

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }
  [[nodiscard]] std::string log() const {
    std::ifstream in(dir_.path() / "pulse.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Runs pactl against this server; gives its standard output.
  std::string pactl(const std::string& args) const {
    const auto out = dir_.path() / "pactl.out";
    const std::string cmd = "PULSE_SERVER=unix:" + socket_ + " pactl " + args + " > " + out.string() + " 2>&1";
    last_status_ = std::system(cmd.c_str());
    std::ifstream in(out);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  [[nodiscard]] int last_status() const { return last_status_; }

  // Waits, polling, until `done` holds or the limit passes.
  template <typename Done>
  static bool wait_until(Done&& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  bool wait_for_socket() const {
    return wait_until([this] {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      socket_.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
      const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
      ::close(fd);
      return ok;
    });
  }

  velmora_test::servers::TempDir dir_;
  std::string socket_;
  std::optional<velmora_test::servers::ChildProcess> child_;
  bool ready_ = false;
  mutable int last_status_ = 0;
};

}  // namespace tandrel::audio::testing
