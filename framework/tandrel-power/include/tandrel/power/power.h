// The machine's power and session situation for the application: a record of current conditions (power
// saver, battery, display, lock, network), and a queue of events for the moments it must prepare for
// (about to sleep, woken up, session ending). The two preparing events carry an `Ack`; the monitor waits a
// bounded time for the answer before it lets the system go on. After every change of the conditions and
// every queued event the monitor calls the application's wake function, from its own thread.
//
// Lock order: the saver sources' mutex before the conditions mutex; no other nesting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace tandrel::power {

struct Conditions {
  bool saver = false;
  bool on_battery = false;
  bool display_off = false;
  bool locked = false;
  bool online = true;
  bool metered = false;
  friend bool operator==(const Conditions&, const Conditions&) = default;
};
// "Conditions { saver: false, on_battery: false, ... }".
[[nodiscard]] std::string debug_form(const Conditions& c);

class Ack {
 public:
  Ack();
  void answer() const;
  // Whether it was answered within `timeout`.
  [[nodiscard]] bool wait(std::chrono::milliseconds timeout) const;

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable answered_cv;
    bool answered = false;
  };
  std::shared_ptr<Shared> shared_;
};

struct Suspending {
  Ack ack;
};
struct Resumed {};
struct EndingSession {
  Ack ack;
};
using PowerEvent = std::variant<Suspending, Resumed, EndingSession>;
// "Suspending(Ack)", "Resumed", "EndingSession(Ack)".
[[nodiscard]] std::string debug_form(const PowerEvent& e);

using WakeFn = std::function<void()>;

// What the application and the monitor's thread share.
class PowerState {
 public:
  PowerState(Conditions initial, WakeFn wake) : conditions_(initial), wake_(std::move(wake)) {}
  [[nodiscard]] Conditions conditions() const;
  [[nodiscard]] std::vector<PowerEvent> take_events();
  // The update rule: a change that alters a flag is logged and wakes the application.
  void update(const std::function<void(Conditions&)>& change);
  // The deliver rule: logged, queued, then the application is woken.
  void deliver(PowerEvent event);
  // Delivers an event with an Ack and waits for its answer up to `limit`; a warning when none came.
  void deliver_and_wait(PowerEvent event, const Ack& ack, std::chrono::milliseconds limit);

 private:
  mutable std::mutex conditions_mutex_;
  Conditions conditions_;
  std::mutex events_mutex_;
  std::vector<PowerEvent> events_;
  WakeFn wake_;
};

class PowerMonitor;

class Power {
 public:
  [[nodiscard]] static Power inert(Conditions conditions);
  [[nodiscard]] static Power start(WakeFn wake);
  Power(Power&&) noexcept;
  Power& operator=(Power&&) noexcept;
  ~Power();

  [[nodiscard]] Conditions conditions() const { return state_->conditions(); }
  [[nodiscard]] std::vector<PowerEvent> take_events() { return state_->take_events(); }

 private:
  Power(std::shared_ptr<PowerState> state, std::unique_ptr<PowerMonitor> monitor);
  std::shared_ptr<PowerState> state_;
  std::unique_ptr<PowerMonitor> monitor_;
};

}  // namespace tandrel::power
