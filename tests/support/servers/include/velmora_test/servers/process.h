// Test-only helpers to run a real server on loopback: free ports, child processes that are killed when
// their handle goes, and bounded waits for readiness.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora_test::servers {

// A port on 127.0.0.1 that was free a moment ago.
[[nodiscard]] uint16_t free_loopback_port();
// Tries to connect to 127.0.0.1:port every 20 ms until it works or the limit passes.
[[nodiscard]] bool wait_for_port(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(15));
[[nodiscard]] bool executable_exists(const std::string& path);

class ChildProcess {
 public:
  // Starts argv[0] with its arguments; stdout and stderr go to log_file (or /dev/null).
  [[nodiscard]] static std::expected<ChildProcess, std::string> start(const std::vector<std::string>& argv,
                                                                      const std::string& log_file = {});
  ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ~ChildProcess();
  [[nodiscard]] pid_t pid() const { return pid_; }
  void stop();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// A fresh folder under the system temp folder, removed with the handle.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::string write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// Folder of the scripts that ship with the test servers.
[[nodiscard]] std::string scripts_dir();

}  // namespace velmora_test::servers
