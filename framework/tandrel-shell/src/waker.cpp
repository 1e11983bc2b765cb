#include "tandrel/shell/waker.h"

namespace tandrel::shell {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void WakeSignal::signal() {
  {
    const std::lock_guard lock(mutex_);
    woken_ = true;
  }
  changed_.notify_all();
}

bool WakeSignal::take() {
  const std::lock_guard lock(mutex_);
  return std::exchange(woken_, false);
}

bool WakeSignal::wait_until(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [this] { return woken_; });
  return std::exchange(woken_, false);
}

struct Waker::Shared {
  std::mutex slot_mutex;
  std::optional<platform::gui::Context> context;
  WakeSignal signal;

  std::optional<platform::gui::Context> context_now() {
    const std::lock_guard lock(slot_mutex);
    return context;
  }
};

Waker::Waker() : shared_(std::make_shared<Shared>()) {}

void Waker::wake() const {
  // The repaint is asked for outside the slot's lock: it may call into the window's own locks.
  if (auto ctx = shared_->context_now()) ctx->request_repaint();
  shared_->signal.signal();
}

void Waker::wake_after(std::chrono::nanoseconds delay) const {
  if (auto ctx = shared_->context_now()) ctx->request_repaint_after(delay);
}

void Waker::set_context(platform::gui::Context context) const {
  const std::lock_guard lock(shared_->slot_mutex);
  shared_->context = std::move(context);
}

void Waker::clear_context() const {
  std::optional<platform::gui::Context> dropped;
  const std::lock_guard lock(shared_->slot_mutex);
  dropped.swap(shared_->context);
}

WakeSignal& Waker::signal() const { return shared_->signal; }

void sleep_pumping_messages(std::optional<WaitFunction> pump, WakeSignal& signal, std::chrono::nanoseconds duration) {
  constexpr std::chrono::nanoseconds kSlice = 150ms;
  if (pump) {
    if (duration <= kSlice) {
      (*pump)(duration);
      return;
    }
    const auto start = Clock::now();
    for (;;) {
      const auto elapsed = std::max(Clock::now() - start, Clock::duration::zero());
      if (elapsed >= duration) return;
      (*pump)(std::min<std::chrono::nanoseconds>(duration - elapsed, kSlice));
      if (signal.take()) return;
    }
  }
  // The window's events are read by the window's own loop; without one only the signal can end the wait.
  static_cast<void>(signal.wait_until(Clock::now() + duration));
}

}  // namespace tandrel::shell
