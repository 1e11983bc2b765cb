// How any thread asks the UI thread for a frame, and the UI thread's idle wait. A Waker is cheap to
// clone; clones share the window's context slot (while a window exists a wake requests its repaint) and
// one WakeSignal, which ends the wait of the loop that runs without a window.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/gui/context/context.h"

namespace tandrel::shell {

// Waits up to the given time while the thread's window messages keep flowing (the tray's pump).
using WaitFunction = void (*)(std::chrono::nanoseconds);

class WakeSignal {
 public:
  // Sets the woken flag and wakes every waiter.
  void signal();
  // Reads and clears the flag.
  [[nodiscard]] bool take();
  // Until the flag is found set (and cleared: true) or the deadline passes (false).
  [[nodiscard]] bool wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool woken_ = false;
};

class Waker {
 public:
  Waker();

  // From any thread: a repaint of the window when there is one, and the signal.
  void wake() const;
  // A repaint of the window after the delay; no signal.
  void wake_after(std::chrono::nanoseconds delay) const;
  void set_context(platform::gui::Context context) const;
  void clear_context() const;
  [[nodiscard]] WakeSignal& signal() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The idle wait: returns when the duration has passed or the signal fired (the flag is then cleared).
// With a pump, waits through it in slices of at most 150 ms, checking the flag after each; a wait of
// 150 ms or less is one call to the pump that neither reads nor clears the flag.
void sleep_pumping_messages(std::optional<WaitFunction> pump, WakeSignal& signal, std::chrono::nanoseconds duration);

}  // namespace tandrel::shell
