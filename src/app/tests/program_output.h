// For the tests that start the program itself: its standard output read line by line with a bound on each
// wait, a file's whole text, a child's exit status, and the environment that points a fresh home at the
// stand-in service.
#pragma once

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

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
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        seen_ += line + "\n";
        if (line.starts_with(prefix)) return line.substr(prefix.size());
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
  [[nodiscard]] const std::string& seen() const { return seen_; }

 private:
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

}  // namespace velmora::app::testing
