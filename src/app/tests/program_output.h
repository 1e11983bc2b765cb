// For the tests that start the program itself: its standard output read line by line with a bound on each
// wait, a file's whole text, a child's exit status, the environment that points a fresh home at the stand-in
// service, and the program's launch and its end through a second launch's "quit".
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "spawn_program.h"
#include "velmora_test/chat_server/chat_server.h"
#include "velmora_test/chat_server/crypto.h"

namespace velmora::app::testing {

class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  ~Lines() { ::close(fd_); }
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;

  // The first line from now on that starts with `prefix` (the rest of it); none when the program ended or
  // the limit passed first.
  std::optional<std::string> wait_for(std::string_view prefix, std::chrono::milliseconds limit) {
    auto line = next_line([&](std::string_view l) { return l.starts_with(prefix); }, limit);
    if (line) line->erase(0, prefix.size());
    return line;
  }
  // The first line from now on that holds `text` anywhere (a log line after its time and level).
  std::optional<std::string> wait_containing(std::string_view text, std::chrono::milliseconds limit) {
    return next_line([&](std::string_view l) { return l.find(text) != std::string_view::npos; }, limit);
  }
  [[nodiscard]] const std::string& seen() const { return seen_; }

 private:
  std::optional<std::string> next_line(const std::function<bool(std::string_view)>& match,
                                       std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        seen_ += line + "\n";
        if (match(line)) return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  int fd_;
  std::string buffer_;
  std::string seen_;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A fresh home under `root` on `display`, served by the stand-in, printing its link states on standard output.
inline std::vector<std::string> stand_in_environment(const std::filesystem::path& root, const std::string& display,
                                                     const velmora_test::chat_server::ChatServer& server) {
  namespace cs = velmora_test::chat_server;
  return {"HOME=" + (root / "home").string(), "XDG_RUNTIME_DIR=" + (root / "run").string(), "DISPLAY=" + display,
          "PATH=/usr/bin:/bin", "VELMORA_CHAT_ENDPOINT=" + server.url(),
          "VELMORA_CHAT_ROOT=" + cs::to_hex(server.root_public_key()) + ":" + std::to_string(server.root_serial()),
          "VELMORA_PRINT_LINK_STATE=1",
          // As in the window start test: the GL driver's own allocations outlive its unloading.
          "ASAN_OPTIONS=detect_leaks=0"};
}

// `exe --basic-key-store` on `env`, its standard output read through the result and its standard error
// written to `err_file`; none when it did not start.
inline std::unique_ptr<Lines> launch(const std::string& exe, const std::vector<std::string>& env,
                                     const std::filesystem::path& err_file, pid_t& pid) {
  int out[2];
  if (::pipe(out) != 0) return nullptr;
  const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid = err < 0 ? -1 : spawn_program({exe, "--basic-key-store"}, env, out[1], err);
  ::close(out[1]);
  if (err >= 0) ::close(err);
  auto lines = std::make_unique<Lines>(out[0]);
  if (pid <= 0) return nullptr;
  return lines;
}

struct QuitStatus {
  int quit = -1;     // of the second launch that asked
  int program = -1;  // of the program itself
};
// A second launch's "quit" through the single-instance channel, then the program's end.
inline QuitStatus quit_and_wait(const std::string& exe, const std::vector<std::string>& env, pid_t pid) {
  QuitStatus s;
  s.quit = wait_exit(spawn_program({exe, "quit"}, env, -1, -1));
  s.program = wait_exit(pid);
  return s;
}

}  // namespace velmora::app::testing
