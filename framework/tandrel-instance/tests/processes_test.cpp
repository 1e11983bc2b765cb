// Real launches of a small program that uses the guard: started together, killed, started again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "velmora_test/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One started copy of the probe with a pipe on its standard output.
class Launch {
 public:
  Launch(const fs::path& dir, const std::string& request, const std::string& seconds = "20") {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::execl(INSTANCE_PROBE, INSTANCE_PROBE, dir.c_str(), request.c_str(), seconds.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Launch() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_ >= 0) ::close(out_);
  }
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  // The next line it printed; empty when it ended without one or said nothing for 10 s.
  std::string line() {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (buffer_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(out_, &set);
      timeval tv{0, 100'000};
      if (::select(out_ + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      buffer_.append(buf, std::size_t(n));
    }
    const auto lf = buffer_.find('\n');
    if (lf == std::string::npos) return {};
    std::string l = buffer_.substr(0, lf);
    buffer_.erase(0, lf + 1);
    return l;
  }
  // The exit code, or -signal.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  void kill_hard() { ::kill(pid_, SIGKILL); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string buffer_;
};

TEST(InstanceProcesses, TwoLaunchesAtOnceLeaveExactlyOneRunning) {
  velmora_test::TempDir tmp;
  const fs::path dir = tmp / "velmora";
  for (int round = 0; round < 3; ++round) {
    Launch a(dir, "open 15550001111");
    Launch b(dir, "open 15550002222");
    const std::string first_a = a.line(), first_b = b.line();
    ASSERT_TRUE((first_a == "primary") != (first_b == "primary")) << first_a << " | " << first_b;
    Launch& primary = first_a == "primary" ? a : b;
    Launch& later = first_a == "primary" ? b : a;
    const std::string handed = first_a == "primary" ? "open 15550002222" : "open 15550001111";
    EXPECT_EQ(first_a == "primary" ? first_b : first_a, "answered ok");
    EXPECT_EQ(later.wait(), 0);
    EXPECT_EQ(primary.line(), "got " + handed);

    Launch quit(dir, "quit");
    EXPECT_EQ(quit.line(), "answered ok");
    EXPECT_EQ(quit.wait(), 0);
    EXPECT_EQ(primary.line(), "got quit");
    EXPECT_EQ(primary.wait(), 0);
  }
}

TEST(InstanceProcesses, AKilledCopysLockDoesNotBlockTheNextStart) {
  velmora_test::TempDir tmp;
  const fs::path dir = tmp / "velmora";
  {
    Launch first(dir, "show");
    ASSERT_EQ(first.line(), "primary");
    first.kill_hard();
    EXPECT_EQ(first.wait(), -SIGKILL);
  }
  // Its lock went with it; its key file and socket are still there.
  ASSERT_TRUE(fs::exists(dir / "instance.key"));
  ASSERT_TRUE(fs::exists(dir / "instance.sock"));
  Launch next(dir, "show");
  EXPECT_EQ(next.line(), "primary");
  Launch later(dir, "ping");
  EXPECT_EQ(later.line(), "answered ok");
  EXPECT_EQ(next.line(), "got ping");
}

TEST(InstanceProcesses, ADeclinedRequestIsReportedByTheLaterLaunch) {
  velmora_test::TempDir tmp;
  Launch primary(tmp / "velmora", "show");
  ASSERT_EQ(primary.line(), "primary");
  Launch later(tmp / "velmora", "decline");
  EXPECT_EQ(later.line(), "declined");
  EXPECT_EQ(later.wait(), 0);
}

}  // namespace
