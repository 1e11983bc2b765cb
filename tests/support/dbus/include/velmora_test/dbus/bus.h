// A private D-Bus daemon for one test, python3-dbusmock services on it, and gdbus commands against it.
// Everything started here is stopped with its handle.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velmora_test/servers/process.h"

namespace velmora_test::dbus {

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and error together
  [[nodiscard]] bool ok() const { return status == 0; }
};

// Runs argv[0] (an absolute path) with `env` added to the environment; waits for it and gives its output.
[[nodiscard]] CommandResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// Polls until `done` holds or the limit passes.
template <typename Done>
bool wait_until(Done&& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class Bus {
 public:
  enum class Kind { Session, System };
  // Starts a daemon with a policy that lets anyone own any name; ready() when its socket answers.
  explicit Bus(Kind kind = Kind::Session);
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] const std::string& address() const { return address_; }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }

  // Whether a name has an owner on this bus.
  [[nodiscard]] bool has_owner(const std::string& name) const;
  // gdbus call; `args` as gdbus takes them.
  [[nodiscard]] CommandResult call(const std::string& dest, const std::string& path, const std::string& method,
                                   const std::vector<std::string>& args = {}) const;

 private:
  servers::TempDir dir_;
  std::string address_;
  std::optional<servers::ChildProcess> daemon_;
  bool ready_ = false;
};

// A python3-dbusmock service of a template; ready() once its bus name is owned.
class Mock {
 public:
  Mock(const Bus& bus, const std::string& template_name, const std::string& bus_name, bool system,
       const std::string& parameters = {});
  [[nodiscard]] bool ready() const { return ready_; }
  // The methods called on the mock object `path` so far, as gdbus prints the answer of GetCalls.
  [[nodiscard]] std::string calls(const std::string& path) const;
  // Emits a signal from the mock object through its EmitSignal method; `args` is a GVariant text.
  [[nodiscard]] bool emit(const std::string& path, const std::string& interface, const std::string& name,
                          const std::string& signature, const std::string& args) const;

 private:
  const Bus& bus_;
  std::string bus_name_;
  std::optional<servers::ChildProcess> process_;
  bool ready_ = false;
};

}  // namespace velmora_test::dbus
