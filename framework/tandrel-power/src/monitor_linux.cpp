#include <fcntl.h>
#include <platform/log/log.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>

#include "internal/monitor.h"

// Last: Xlib's macros (Status, None, Bool) would reach into the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

namespace tandrel::power {

namespace {

constexpr std::string_view kSessionLog = "tandrel_power::linux";
constexpr auto kSuspendLimit = std::chrono::milliseconds(1500);
constexpr auto kSessionEndLimit = std::chrono::milliseconds(3000);

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr const char* kUpower = "org.freedesktop.UPower";
constexpr const char* kUpowerPath = "/org/freedesktop/UPower";
constexpr const char* kProfiles = "net.hadess.PowerProfiles";
constexpr const char* kProfilesPath = "/net/hadess/PowerProfiles";
constexpr const char* kNetwork = "org.freedesktop.NetworkManager";
constexpr const char* kNetworkPath = "/org/freedesktop/NetworkManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// DPMS has no events: the display's state is read this often.
constexpr int kDisplayPollMs = 2000;

// NetworkManager's connectivity: none (1) and limited (3, a network without the internet) are offline;
// unknown (0), portal (2) and full (4) may reach the internet.
bool connectivity_online(std::uint32_t c) { return c != 1 && c != 3; }
// NMMetered: yes (1) or guessed yes (3).
bool metered_value(std::uint32_t m) { return m == 1 || m == 3; }

struct Value {
  std::optional<bool> b;
  std::optional<std::uint32_t> u;
  std::optional<std::string> s;
};

// Reads one variant at the message's position.
Value read_variant(sd_bus_message* m) {
  Value v;
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, &type, &contents) < 0 || contents == nullptr) return v;
  if (sd_bus_message_enter_container(m, 'v', contents) < 0) return v;
  if (std::strcmp(contents, "b") == 0) {
    int b = 0;
    if (sd_bus_message_read(m, "b", &b) >= 0) v.b = b != 0;
  } else if (std::strcmp(contents, "u") == 0) {
    std::uint32_t u = 0;
    if (sd_bus_message_read(m, "u", &u) >= 0) v.u = u;
  } else if (std::strcmp(contents, "s") == 0) {
    const char* s = nullptr;
    if (sd_bus_message_read(m, "s", &s) >= 0 && s != nullptr) v.s = s;
  } else {
    (void)sd_bus_message_skip(m, contents);
  }
  (void)sd_bus_message_exit_container(m);
  return v;
}

class Watch {
 public:
  Watch(std::shared_ptr<PowerState> state, int stop_fd) : state_(std::move(state)), stop_fd_(stop_fd) {}
  ~Watch() {
    if (display_ != nullptr) XCloseDisplay(display_);
    for (auto* s : slots_) sd_bus_slot_unref(s);
    close_fd(sleep_inhibitor_);
    close_fd(shutdown_inhibitor_);
    sd_bus_flush_close_unref(bus_);
  }

  // Sets everything up; a source that fails is logged and left out.
  void setup() {
    follow_display();
    int r = sd_bus_open_system(&bus_);
    if (r < 0) {
      bus_ = nullptr;
      const std::string why = std::strerror(-r);
      platform::log::warn(kSessionLog, "sleep and wake are not followed ({})", why);
      platform::log::warn(kSessionLog, "the session lock is not followed: {}", why);
      platform::log::debug(kSessionLog, "power source: not followed ({})", why);
      platform::log::warn(kSessionLog, "the network is not followed ({})", why);
      return;
    }
    if (auto e = follow_sleep(); !e.empty())
      platform::log::warn(kSessionLog, "sleep and wake are not followed ({})", e);
    if (auto e = follow_session(); !e.empty())
      platform::log::warn(kSessionLog, "the session lock is not followed: {}", e);
    if (auto e = follow(kUpower, kUpowerPath, kUpower, {"OnBattery"}); !e.empty()) {
      platform::log::debug(kSessionLog, "power source: not followed ({})", e);
    }
    if (auto e = follow(kProfiles, kProfilesPath, kProfiles, {"ActiveProfile"}); !e.empty()) {
      platform::log::debug(kSessionLog, "power saver: not followed ({})", e);
    }
    if (auto e = follow(kNetwork, kNetworkPath, kNetwork, {"Connectivity", "Metered"}); !e.empty()) {
      platform::log::warn(kSessionLog, "the network is not followed ({})", e);
    }
  }

  void run() {
    for (;;) {
      if (bus_ != nullptr) {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
      }
      read_display();
      pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {-1, 0, 0}};
      if (bus_ != nullptr) fds[1] = {sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0};
      if (::poll(fds, bus_ != nullptr ? 2 : 1, display_ != nullptr ? kDisplayPollMs : -1) < 0 && errno != EINTR) {
        return;
      }
      if ((fds[0].revents & POLLIN) != 0) return;
    }
  }

 private:
  // X11's DPMS, where the display server has it; otherwise the display's state is not followed.
  void follow_display() {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || name[0] == '\0') {
      platform::log::debug(kSessionLog, "the display state is not followed (no X display)");
      return;
    }
    display_ = XOpenDisplay(nullptr);
    int event_base = 0;
    int error_base = 0;
    if (display_ == nullptr) {
      platform::log::debug(kSessionLog, "the display state is not followed (cannot open {})", name);
    } else if (!DPMSQueryExtension(display_, &event_base, &error_base) || !DPMSCapable(display_)) {
      platform::log::debug(kSessionLog, "the display state is not followed (no DPMS on {})", name);
      XCloseDisplay(display_);
      display_ = nullptr;
    }
  }

  void read_display() {
    if (display_ == nullptr) return;
    CARD16 level = DPMSModeOn;
    BOOL enabled = False;
    if (!DPMSInfo(display_, &level, &enabled)) return;
    // Standby and suspend blank the screen as off does.
    const bool off = enabled && level != DPMSModeOn;
    state_->update([&](Conditions& c) { c.display_off = off; });
  }

  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  template <typename Fn>
  std::string match(const char* sender, const char* path, const char* interface, const char* member, Fn handler) {
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_match_signal(bus_, &slot, sender, path, interface, member, handler, this);
    if (r < 0) return std::strerror(-r);
    slots_.push_back(slot);
    return {};
  }

  // A delay inhibitor of logind for `what`; -1 when none was given.
  int inhibit(const char* what, std::string* error) {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const char* who = program_invocation_short_name != nullptr ? program_invocation_short_name : "tandrel";
    int fd = -1;
    const int r = sd_bus_call_method(bus_, kLogind, kLogindPath, kLogindManager, "Inhibit", &e, &reply, "ssss", what,
                                     who, "finishing its work", "delay");
    if (r < 0) {
      if (error != nullptr) *error = e.message != nullptr ? e.message : std::strerror(-r);
    } else {
      int borrowed = -1;
      if (sd_bus_message_read(reply, "h", &borrowed) >= 0) fd = ::fcntl(borrowed, F_DUPFD_CLOEXEC, 3);
    }
    sd_bus_error_free(&e);
    sd_bus_message_unref(reply);
    return fd;
  }

  std::string follow_sleep() {
    std::string error;
    sleep_inhibitor_ = inhibit("sleep", &error);
    if (sleep_inhibitor_ < 0) return error;
    shutdown_inhibitor_ = inhibit("shutdown", &error);
    if (auto e = match(kLogind, kLogindPath, kLogindManager, "PrepareForSleep", &Watch::on_sleep); !e.empty()) return e;
    return match(kLogind, kLogindPath, kLogindManager, "PrepareForShutdown", &Watch::on_shutdown);
  }

  std::string follow_session() {
    const char* id = std::getenv("XDG_SESSION_ID");
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, kLogind, kLogindPath, kLogindManager, "GetSession", &e, &reply, "s",
                               id != nullptr && id[0] != '\0' ? id : "auto");
    std::string error;
    const char* path = nullptr;
    if (r < 0 || sd_bus_message_read(reply, "o", &path) < 0 || path == nullptr) {
      error = e.message != nullptr ? e.message : std::strerror(r < 0 ? -r : EINVAL);
    } else {
      session_path_ = path;
    }
    sd_bus_error_free(&e);
    sd_bus_message_unref(reply);
    if (!error.empty()) return error;
    if (auto m = match(kLogind, session_path_.c_str(), "org.freedesktop.login1.Session", "Lock", &Watch::on_lock);
        !m.empty()) {
      return m;
    }
    if (auto m = match(kLogind, session_path_.c_str(), "org.freedesktop.login1.Session", "Unlock", &Watch::on_unlock);
        !m.empty()) {
      return m;
    }
    if (auto m = match(kLogind, session_path_.c_str(), kProperties, "PropertiesChanged", &Watch::on_properties);
        !m.empty()) {
      return m;
    }
    read_property(kLogind, session_path_.c_str(), "org.freedesktop.login1.Session", "Active");
    read_property(kLogind, session_path_.c_str(), "org.freedesktop.login1.Session", "LockedHint");
    return {};
  }

  // Follows the properties' changes and reads their current values; an error when none could be read
  // (a service of an older version may lack one of them).
  std::string follow(const char* service, const char* path, const char* interface,
                     std::initializer_list<const char*> names) {
    if (auto e = match(service, path, kProperties, "PropertiesChanged", &Watch::on_properties); !e.empty()) return e;
    std::string first_error;
    bool any = false;
    for (const char* n : names) {
      auto e = read_property(service, path, interface, n);
      any = any || e.empty();
      if (first_error.empty()) first_error = e;
    }
    return any ? std::string() : first_error;
  }

  std::string read_property(const char* service, const char* path, const char* interface, const char* name) {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus_, service, path, kProperties, "Get", &e, &reply, "ss", interface, name);
    std::string error;
    if (r < 0) {
      error = e.message != nullptr ? e.message : std::strerror(-r);
    } else {
      apply(interface, name, read_variant(reply));
    }
    sd_bus_error_free(&e);
    sd_bus_message_unref(reply);
    return error;
  }

  void apply(std::string_view interface, std::string_view name, const Value& v) {
    if (interface == kUpower && name == "OnBattery" && v.b) {
      state_->update([&](Conditions& c) { c.on_battery = *v.b; });
    } else if (interface == kProfiles && name == "ActiveProfile" && v.s) {
      state_->update([&](Conditions& c) { c.saver = *v.s == "power-saver"; });
    } else if (interface == kNetwork && name == "Connectivity" && v.u) {
      state_->update([&](Conditions& c) { c.online = connectivity_online(*v.u); });
    } else if (interface == kNetwork && name == "Metered" && v.u) {
      state_->update([&](Conditions& c) { c.metered = metered_value(*v.u); });
    } else if (interface == "org.freedesktop.login1.Session" && name == "Active" && v.b) {
      disconnected_ = !*v.b;
      publish_lock();
    } else if (interface == "org.freedesktop.login1.Session" && name == "LockedHint" && v.b) {
      locked_ = *v.b;
      publish_lock();
    }
  }

  void publish_lock() {
    const bool locked = locked_ || disconnected_;
    state_->update([&](Conditions& c) { c.locked = locked; });
  }

  static int on_properties(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* w = static_cast<Watch*>(self);
    const char* interface = nullptr;
    if (sd_bus_message_read(m, "s", &interface) < 0 || interface == nullptr) return 0;
    const std::string iface = interface;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* name = nullptr;
      if (sd_bus_message_read(m, "s", &name) < 0 || name == nullptr) break;
      const std::string key = name;
      w->apply(iface, key, read_variant(m));
      if (sd_bus_message_exit_container(m) < 0) break;
    }
    return 0;
  }

  static int on_lock(sd_bus_message*, void* self, sd_bus_error*) {
    auto* w = static_cast<Watch*>(self);
    w->locked_ = true;
    w->publish_lock();
    return 0;
  }
  static int on_unlock(sd_bus_message*, void* self, sd_bus_error*) {
    auto* w = static_cast<Watch*>(self);
    w->locked_ = false;
    w->publish_lock();
    return 0;
  }

  static int on_sleep(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* w = static_cast<Watch*>(self);
    int starting = 0;
    if (sd_bus_message_read(m, "b", &starting) < 0) return 0;
    if (starting != 0) {
      Ack ack;
      w->state_->deliver_and_wait(Suspending{ack}, ack, kSuspendLimit);
      close_fd(w->sleep_inhibitor_);  // lets the machine go to sleep
    } else {
      w->state_->deliver(Resumed{});
      if (w->sleep_inhibitor_ < 0) w->sleep_inhibitor_ = w->inhibit("sleep", nullptr);
    }
    return 0;
  }

  static int on_shutdown(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* w = static_cast<Watch*>(self);
    int starting = 0;
    if (sd_bus_message_read(m, "b", &starting) < 0) return 0;
    if (starting != 0) {
      Ack ack;
      w->state_->deliver_and_wait(EndingSession{ack}, ack, kSessionEndLimit);
      close_fd(w->shutdown_inhibitor_);
    } else if (w->shutdown_inhibitor_ < 0) {
      w->shutdown_inhibitor_ = w->inhibit("shutdown", nullptr);  // the shutdown was called off
    }
    return 0;
  }

  std::shared_ptr<PowerState> state_;
  int stop_fd_;
  sd_bus* bus_ = nullptr;
  std::vector<sd_bus_slot*> slots_;
  std::string session_path_;
  int sleep_inhibitor_ = -1;
  int shutdown_inhibitor_ = -1;
  bool locked_ = false;
  bool disconnected_ = false;
  Display* display_ = nullptr;
};

}  // namespace

std::expected<std::unique_ptr<PowerMonitor>, std::string> PowerMonitor::start(std::shared_ptr<PowerState> state) {
  auto monitor = std::unique_ptr<PowerMonitor>(new PowerMonitor());
  monitor->stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (monitor->stop_fd_ < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::promise<void> ready;
  auto started = ready.get_future();
  try {
    monitor->thread_ = std::thread([state = std::move(state), fd = monitor->stop_fd_, &ready]() mutable {
      pthread_setname_np(pthread_self(), "tandrel-session");
      Watch watch(std::move(state), fd);
      watch.setup();
      ready.set_value();
      watch.run();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  started.wait();
  return monitor;
}

PowerMonitor::~PowerMonitor() {
  if (stop_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(stop_fd_, &one, sizeof(one));
  }
  if (thread_.joinable()) thread_.join();
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

}  // namespace tandrel::power
