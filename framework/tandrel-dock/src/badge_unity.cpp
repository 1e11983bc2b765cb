#include <platform/log/log.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <expected>

#include "tandrel/dock/badge.h"

namespace tandrel::dock {

namespace {

constexpr std::string_view kBadgeLog = "tandrel_dock::unity";
constexpr const char* kInterface = "com.canonical.Unity.LauncherEntry";
constexpr const char* kListener = "com.canonical.Unity";
constexpr std::uint8_t kMaxFailures = 4;

int on_owner_changed(sd_bus_message* m, void* appeared, sd_bus_error*) {
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) >= 0 && new_owner != nullptr &&
      new_owner[0] != '\0') {
    *static_cast<bool*>(appeared) = true;
  }
  return 0;
}

}  // namespace

struct TaskbarBadge::Bus {
  sd_bus* bus = nullptr;
  sd_bus_slot* watch = nullptr;
  bool listener_appeared = false;
  ~Bus() {
    sd_bus_slot_unref(watch);
    sd_bus_flush_close_unref(bus);
  }
};

TaskbarBadge::TaskbarBadge(std::string app_id) : app_uri_("application://" + app_id + ".desktop") {
  // One object per application, as the listeners expect: a path element made of the id's hash.
  std::uint32_t h = 5381;
  for (const char c : app_id) h = h * 33 + static_cast<unsigned char>(c);
  object_path_ = "/com/canonical/unity/launcherentry/" + std::to_string(h);
}

TaskbarBadge::~TaskbarBadge() = default;

std::optional<TaskbarBadge::Clock::time_point> TaskbarBadge::update(std::uint32_t count, bool urgent,
                                                                    Clock::time_point now) {
  if (bus_) {
    while (sd_bus_process(bus_->bus, nullptr) > 0) {
    }
    if (bus_->listener_appeared) {
      bus_->listener_appeared = false;
      applied_ = false;
      retry_ = Retry::None;
    }
  }
  return set(count, urgent, now);
}

std::optional<TaskbarBadge::Clock::time_point> TaskbarBadge::set(std::uint32_t count, bool urgent,
                                                                 Clock::time_point now) {
  if (applied_ && count == applied_count_ && urgent == applied_urgent_) return std::nullopt;
  if (retry_ != Retry::None && count == failed_count_) {
    if (retry_ == Retry::GaveUp || now < retry_at_) return std::nullopt;
  }
  int r = 0;
  if (!bus_) {
    auto bus = std::make_unique<Bus>();
    r = sd_bus_open_user(&bus->bus);
    if (r >= 0) {
      const std::string rule =
          std::string("type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") + kListener + "'";
      r = sd_bus_add_match(bus->bus, &bus->watch, rule.c_str(), on_owner_changed, &bus->listener_appeared);
    }
    if (r >= 0) bus_ = std::move(bus);
  }
  if (bus_) {
    sd_bus_message* m = nullptr;
    r = sd_bus_message_new_signal(bus_->bus, &m, object_path_.c_str(), kInterface, "Update");
    if (r >= 0) r = sd_bus_message_append(m, "s", app_uri_.c_str());
    if (r >= 0) {
      r = sd_bus_message_append(m, "a{sv}", 3, "count", "x", static_cast<std::int64_t>(count), "count-visible", "b",
                                static_cast<int>(count > 0), "urgent", "b", static_cast<int>(urgent));
    }
    if (r >= 0) r = sd_bus_send(bus_->bus, m, nullptr);
    sd_bus_message_unref(m);
    if (r >= 0) r = sd_bus_flush(bus_->bus);
  }
  if (r >= 0) {
    applied_ = true;
    applied_count_ = count;
    applied_urgent_ = urgent;
    retry_ = Retry::None;
    return std::nullopt;
  }
  bus_.reset();
  failures_ = retry_ == Retry::None || count != failed_count_ ? 1 : static_cast<std::uint8_t>(failures_ + 1);
  failed_count_ = count;
  if (failures_ > kMaxFailures) {
    retry_ = Retry::GaveUp;
    platform::log::warn(kBadgeLog, "could not update the launcher badge: {}", std::strerror(-r));
    return std::nullopt;
  }
  retry_ = Retry::At;
  retry_at_ = now + std::chrono::milliseconds(500) * (1u << (failures_ - 1));
  return retry_at_;
}

}  // namespace tandrel::dock
