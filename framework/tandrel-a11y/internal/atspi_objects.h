// The accessible objects on the accessibility bus: the application object and one object per node of the
// tree last served (Accessible, Application, Component, Action, and an empty object Cache), answered from
// that snapshot. Used on the bridge thread only.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/atspi_tree.h"

namespace tandrel::a11y_internal {

inline constexpr const char* kAppPath = "/org/a11y/atspi/accessible/root";

[[nodiscard]] std::string node_path(std::uint64_t id);
// A node's reference, (our bus name, its path), as AT-SPI passes objects.
[[nodiscard]] int append_ref(sd_bus_message* m, const std::string& unique, std::uint64_t id);

class Objects {
 public:
  struct Hooks {
    // A client looked an object up: someone is listening.
    std::function<void()> interest;
    // A client asked the toolkit to act on a node ("click", "focus" or a screen's own action).
    std::function<void(std::uint64_t target, std::string action)> request;
  };
  // Serves a window with no tree yet.
  [[nodiscard]] static std::unique_ptr<Objects> make(std::string app_name, std::string window_title, Hooks hooks);
  virtual ~Objects() = default;

  // Adds the objects to the bus, whose unique name is `unique`; the slots are appended. A negative errno.
  [[nodiscard]] virtual int serve(sd_bus* bus, const std::string& unique, std::vector<sd_bus_slot*>& slots) = 0;
  // The registry's desktop, which is the application's parent.
  virtual void set_desktop(std::string name, std::string path) = 0;
  // Serves the next frame's snapshot; what changed since the last one.
  [[nodiscard]] virtual std::vector<Event> update(Snapshot next) = 0;
};

}  // namespace tandrel::a11y_internal
