#include "tandrel/power/power.h"

#include <fmt/core.h>
#include <platform/log/log.h>

#include "internal/monitor.h"

namespace tandrel::power {

namespace {
constexpr std::string_view kPowerLog = "tandrel_power";

std::string short_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}s", static_cast<double>(d.count()) / 1000.0);
}
}  // namespace

std::string debug_form(const Conditions& c) {
  return fmt::format("Conditions {{ saver: {}, on_battery: {}, display_off: {}, locked: {}, online: {}, metered: {} }}",
                     c.saver, c.on_battery, c.display_off, c.locked, c.online, c.metered);
}

std::string debug_form(const PowerEvent& e) {
  if (std::holds_alternative<Suspending>(e)) return "Suspending(Ack)";
  if (std::holds_alternative<Resumed>(e)) return "Resumed";
  return "EndingSession(Ack)";
}

Ack::Ack() : shared_(std::make_shared<Shared>()) {}

void Ack::answer() const {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->answered = true;
  }
  shared_->answered_cv.notify_all();
}

bool Ack::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->answered_cv.wait_for(lock, timeout, [this] { return shared_->answered; });
}

Conditions PowerState::conditions() const {
  std::lock_guard lock(conditions_mutex_);
  return conditions_;
}

std::vector<PowerEvent> PowerState::take_events() {
  std::vector<PowerEvent> out;
  std::lock_guard lock(events_mutex_);
  out.swap(events_);
  return out;
}

void PowerState::update(const std::function<void(Conditions&)>& change) {
  Conditions before;
  Conditions after;
  {
    std::lock_guard lock(conditions_mutex_);
    before = conditions_;
    change(conditions_);
    after = conditions_;
  }
  if (before == after) return;
  platform::log::info(kPowerLog, "power and session: {}", debug_form(after));
  if (wake_) wake_();
}

void PowerState::deliver(PowerEvent event) {
  platform::log::info(kPowerLog, "power and session: {}", debug_form(event));
  {
    std::lock_guard lock(events_mutex_);
    events_.push_back(std::move(event));
  }
  if (wake_) wake_();
}

void PowerState::deliver_and_wait(PowerEvent event, const Ack& ack, std::chrono::milliseconds limit) {
  deliver(std::move(event));
  if (!ack.wait(limit)) {
    platform::log::warn(kPowerLog, "power and session: the app did not answer within {}", short_duration(limit));
  }
}

Power::Power(std::shared_ptr<PowerState> state, std::unique_ptr<PowerMonitor> monitor)
    : state_(std::move(state)), monitor_(std::move(monitor)) {}
Power::Power(Power&&) noexcept = default;
Power& Power::operator=(Power&&) noexcept = default;
Power::~Power() = default;

Power Power::inert(Conditions conditions) { return Power(std::make_shared<PowerState>(conditions, nullptr), nullptr); }

Power Power::start(WakeFn wake) {
  auto state = std::make_shared<PowerState>(Conditions{}, std::move(wake));
  auto monitor = PowerMonitor::start(state);
  if (!monitor) {
    platform::log::warn(kPowerLog, "power and session state unavailable: {}", monitor.error());
    return Power(std::move(state), nullptr);
  }
  return Power(std::move(state), std::move(*monitor));
}

}  // namespace tandrel::power
