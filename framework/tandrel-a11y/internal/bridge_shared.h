// What the window's thread and the bridge thread share: the latest frame's tree going one way, the actions
// that assistive technology asked for going the other, and the bridge's state. Lock order: `mu` alone;
// `wake_mu` alone (the wake callback runs under it, so the handle can drop it safely).
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/atspi_tree.h"
#include "tandrel/a11y/atspi.h"

namespace tandrel::a11y {

struct Bridge::Shared {
  Shared() : wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Shared() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  // Wakes the bridge thread.
  void poke() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd, &one, sizeof(one));
  }
  // Asks the window's thread for a frame.
  void wake_ui() {
    const std::lock_guard lock(wake_mu);
    if (wake) wake();
  }

  struct Frame {
    platform::gui::a11y::Tree tree;
    a11y_internal::Placement placement;
  };
  struct Action {
    std::uint64_t target = 0;
    std::string name;
  };

  const int wake_fd;
  std::mutex mu;
  bool quit = false;
  std::optional<Frame> frame;
  std::vector<Action> actions;
  std::string bus_name;
  // Set under mu once the thread has left both buses.
  bool thread_done = false;
  std::condition_variable thread_ended;
  std::atomic<bool> wanted{false};
  std::atomic<BridgeStatus> status{BridgeStatus::Starting};

  std::mutex wake_mu;
  std::function<void()> wake;
};

}  // namespace tandrel::a11y

namespace tandrel::a11y_internal {

// The bridge thread's body: serves until `shared.quit`, then leaves the buses.
void serve(const a11y::BridgeOptions& options, const std::shared_ptr<a11y::Bridge::Shared>& shared);

}  // namespace tandrel::a11y_internal
