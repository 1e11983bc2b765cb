// Screen readers on Linux: a window's accessibility tree served to assistive technology over AT-SPI2 on the
// accessibility bus (the address that org.a11y.Bus gives on the session bus). The bridge's own thread owns
// its bus connections: it registers the application with the registry, answers for the accessible objects
// (Accessible, Application, Component, Action) from the last frame's tree and emits focus, state and
// children events as the tree changes between frames. The window's context hands it each frame's tree and
// takes back the actions asked for (as AccessibilityActionRequestEvent input) through a plugin, so no frame
// waits on the bus. The tree is built only once assistive technology shows interest (org.a11y.Status says so,
// or a client reads an object). With no accessibility bus the bridge is silently off.
// Lock order: the state shared with the bridge thread has one lock, taken alone; the wake callback runs
// under a lock of its own, taken alone, so dropping the bridge never races a wake.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/gui/context/context.h"

namespace tandrel::a11y {

struct BridgeOptions {
  // How the application is listed to screen readers.
  std::string app_name = "Velmora";
  // The window's name when the tree's root has no label of its own.
  std::string window_title = "Velmora";
  // Called on the bridge's thread when the UI thread should run a frame (an action came, a client started
  // listening). Must stay callable until the bridge is gone.
  std::function<void()> wake;
};

enum class BridgeStatus {
  Starting,  // finding the accessibility bus
  Serving,   // registered on the accessibility bus
  Off,       // no accessibility bus or registry: nothing is served
};

class Bridge {
 public:
  struct Shared;
  explicit Bridge(std::shared_ptr<Shared> shared);
  // Leaves the bus (the registry drops the application with the connection) and stops the thread.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  [[nodiscard]] BridgeStatus status() const;
  // The bridge's unique name on the accessibility bus once serving; empty before.
  [[nodiscard]] std::string bus_name() const;

 private:
  std::shared_ptr<Shared> shared_;
};

// Starts a bridge for the window whose context this is; the connection is made on the bridge's thread, so
// this returns at once. None when the context already has a bridge or no thread can be started.
[[nodiscard]] std::unique_ptr<Bridge> attach(platform::gui::Context& ctx, BridgeOptions options);

}  // namespace tandrel::a11y
