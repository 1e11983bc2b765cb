// The monitor's thread, "tandrel-session": it follows logind (sleep, shutdown, the session's lock and
// activity), UPower (battery), power-profiles-daemon (power saver) and NetworkManager (connectivity,
// metered) on the system bus, and the display through X11 DPMS where the display server has it, and writes
// what it learns into the shared state.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "tandrel/power/power.h"

namespace tandrel::power {

class PowerMonitor {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<PowerMonitor>, std::string> start(
      std::shared_ptr<PowerState> state);
  ~PowerMonitor();
  PowerMonitor(const PowerMonitor&) = delete;
  PowerMonitor& operator=(const PowerMonitor&) = delete;

 private:
  PowerMonitor() = default;
  int stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace tandrel::power
