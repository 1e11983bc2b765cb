// The bridge thread's connections: the session bus (where the accessibility bus is found and whether assistive
// technology runs), the accessibility bus (the objects, the registry, the events). Every bus call is
// asynchronous, so the thread only waits in poll() and a closing window never waits on a slow bus.
#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "internal/atspi_objects.h"
#include "internal/atspi_tree.h"
#include "internal/bridge_shared.h"
#include "platform/log/log.h"

namespace tandrel::a11y {

using a11y_internal::ChildRef;
using a11y_internal::Event;

namespace {

constexpr std::string_view kLog = "tandrel_a11y";
constexpr std::uint64_t kCallTimeoutUs = 10'000'000;

int poll_timeout_ms(sd_bus* bus) {
  std::uint64_t until = 0;
  if (bus == nullptr || sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) return -1;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t now_us = std::uint64_t(now.tv_sec) * 1000000u + std::uint64_t(now.tv_nsec) / 1000u;
  if (until <= now_us) return 0;
  return int(std::min<std::uint64_t>((until - now_us + 999) / 1000, 1u << 30));
}

// Reads the IsEnabled and ScreenReaderEnabled entries of an org.a11y.Status property dictionary.
bool status_says_enabled(sd_bus_message* m) {
  bool enabled = false;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return false;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0 || key == nullptr) break;
    const std::string_view k(key);
    if (k == "IsEnabled" || k == "ScreenReaderEnabled") {
      int on = 0;
      if (sd_bus_message_read(m, "v", "b", &on) < 0) break;
      enabled |= on != 0;
    } else if (sd_bus_message_skip(m, "v") < 0) {
      break;
    }
    if (sd_bus_message_exit_container(m) < 0) break;
  }
  return enabled;
}

class Server {
 public:
  Server(BridgeOptions options, std::shared_ptr<Bridge::Shared> shared)
      : options_(std::move(options)),
        shared_(std::move(shared)),
        objects_(a11y_internal::Objects::make(
            options_.app_name, options_.window_title,
            {[this] { want_tree(); },
             [this](std::uint64_t target, std::string action) { request(target, std::move(action)); }})) {}
  ~Server() {
    for (sd_bus_slot* s : slots_) sd_bus_slot_unref(s);
    sd_bus_close_unref(a11y_);
    sd_bus_close_unref(session_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void run() {
    if (!open_session()) go_off();
    for (;;) {
      std::optional<Bridge::Shared::Frame> frame;
      {
        const std::lock_guard lock(shared_->mu);
        if (shared_->quit) return;
        frame = std::exchange(shared_->frame, std::nullopt);
      }
      if (frame) apply(*frame);
      pump(session_, "session");
      pump(a11y_, "accessibility");
      if (off_) tear_down();
      pollfd fds[3] = {{shared_->wake_fd, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
      int timeout = -1;
      sd_bus* buses[2] = {session_, a11y_};
      for (int i = 0; i < 2; ++i) {
        if (buses[i] == nullptr) continue;
        fds[i + 1] = {sd_bus_get_fd(buses[i]), static_cast<short>(sd_bus_get_events(buses[i])), 0};
        const int t = poll_timeout_ms(buses[i]);
        if (t >= 0 && (timeout < 0 || t < timeout)) timeout = t;
      }
      if (::poll(fds, 3, timeout) < 0 && errno != EINTR) return;
      if ((fds[0].revents & POLLIN) != 0) {
        std::uint64_t n = 0;
        [[maybe_unused]] const auto got = ::read(shared_->wake_fd, &n, sizeof(n));
      }
    }
  }

  // --- start-up: session bus, then the accessibility bus, then the registry ---

  bool open_session() {
    if (const int r = sd_bus_open_user(&session_); r < 0) {
      session_ = nullptr;
      platform::log::debug(kLog, "no session bus, screen readers are off: {}", std::strerror(-r));
      return false;
    }
    (void)sd_bus_set_method_call_timeout(session_, kCallTimeoutUs);
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_call_method_async(session_, &slot, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                     &Server::on_address, this, "");
    if (r >= 0) slots_.push_back(slot);
    if (r >= 0) {
      // Whether assistive technology is running, now and as it changes.
      r = sd_bus_call_method_async(session_, &slot, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                                   "GetAll", &Server::on_status, this, "s", "org.a11y.Status");
      if (r >= 0) slots_.push_back(slot);
    }
    if (r >= 0) {
      r = sd_bus_match_signal_async(session_, &slot, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                                    "PropertiesChanged", &Server::on_status_changed, nullptr, this);
      if (r >= 0) slots_.push_back(slot);
    }
    if (r < 0) platform::log::debug(kLog, "cannot ask for the accessibility bus: {}", std::strerror(-r));
    return r >= 0;
  }

  static int on_address(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* s = static_cast<Server*>(self);
    const char* address = nullptr;
    if (sd_bus_message_is_method_error(m, nullptr) || sd_bus_message_read(m, "s", &address) < 0 || address == nullptr ||
        *address == '\0') {
      const sd_bus_error* e = sd_bus_message_get_error(m);
      platform::log::debug(kLog, "no accessibility bus, screen readers are off: {}",
                           e != nullptr && e->message != nullptr ? e->message : "no address");
      s->go_off();
      return 0;
    }
    if (!s->connect_accessibility(address)) s->go_off();
    return 0;
  }

  static int on_status(sd_bus_message* m, void* self, sd_bus_error*) {
    if (!sd_bus_message_is_method_error(m, nullptr) && status_says_enabled(m)) static_cast<Server*>(self)->want_tree();
    return 0;
  }

  static int on_status_changed(sd_bus_message* m, void* self, sd_bus_error*) {
    const char* iface = nullptr;
    if (sd_bus_message_read(m, "s", &iface) >= 0 && iface != nullptr && std::string_view(iface) == "org.a11y.Status" &&
        status_says_enabled(m)) {
      static_cast<Server*>(self)->want_tree();
    }
    return 0;
  }

  bool connect_accessibility(const char* address) {
    int r = sd_bus_new(&a11y_);
    // Bounds the one wait the thread has (for the bus's hello) and every call's answer.
    if (r >= 0) r = sd_bus_set_method_call_timeout(a11y_, kCallTimeoutUs);
    if (r >= 0) r = sd_bus_set_address(a11y_, address);
    if (r >= 0) r = sd_bus_set_bus_client(a11y_, 1);
    if (r >= 0) r = sd_bus_start(a11y_);
    const char* unique = nullptr;
    if (r >= 0) r = sd_bus_get_unique_name(a11y_, &unique);
    if (r < 0 || unique == nullptr) {
      platform::log::info(kLog, "cannot connect to the accessibility bus: {}", std::strerror(-r));
      return false;
    }
    unique_ = unique;
    if (r = objects_->serve(a11y_, unique_, slots_); r < 0) {
      platform::log::info(kLog, "cannot serve the accessible objects: {}", std::strerror(-r));
      return false;
    }
    sd_bus_message* call = nullptr;
    r = sd_bus_message_new_method_call(a11y_, &call, "org.a11y.atspi.Registry", a11y_internal::kAppPath,
                                       "org.a11y.atspi.Socket", "Embed");
    if (r >= 0) r = sd_bus_message_append(call, "(so)", unique_.c_str(), a11y_internal::kAppPath);
    sd_bus_slot* slot = nullptr;
    if (r >= 0) r = sd_bus_call_async(a11y_, &slot, call, &Server::on_embedded, this, 0);
    sd_bus_message_unref(call);
    if (r < 0) {
      platform::log::info(kLog, "cannot register with the accessibility registry: {}", std::strerror(-r));
      return false;
    }
    slots_.push_back(slot);
    return true;
  }

  static int on_embedded(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* s = static_cast<Server*>(self);
    const char* name = nullptr;
    const char* path = nullptr;
    if (sd_bus_message_is_method_error(m, nullptr) || sd_bus_message_read(m, "(so)", &name, &path) < 0 ||
        name == nullptr || path == nullptr) {
      const sd_bus_error* e = sd_bus_message_get_error(m);
      platform::log::info(kLog, "the accessibility registry refused the application: {}",
                          e != nullptr && e->message != nullptr ? e->message : "no answer");
      s->go_off();
      return 0;
    }
    s->objects_->set_desktop(name, path);
    {
      const std::lock_guard lock(s->shared_->mu);
      s->shared_->bus_name = s->unique_;
    }
    s->shared_->status = BridgeStatus::Serving;
    platform::log::debug(kLog, "serving screen readers as {}", s->unique_);
    return 0;
  }

  // From a callback too: the buses are closed once the callback has returned.
  void go_off() {
    shared_->status = BridgeStatus::Off;
    off_ = true;
  }

  void tear_down() {
    for (sd_bus_slot* slot : slots_) sd_bus_slot_unref(slot);
    slots_.clear();
    a11y_ = sd_bus_close_unref(a11y_);
    session_ = sd_bus_close_unref(session_);
  }

  void pump(sd_bus* bus, std::string_view which) {
    if (bus == nullptr || off_) return;
    int r = 0;
    while (!off_ && (r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0) {
      platform::log::info(kLog, "the {} bus went away: {}", which, std::strerror(-r));
      go_off();
    }
  }

  // Any client reading our objects means someone is listening: from now on each frame builds the tree.
  void want_tree() {
    if (!shared_->wanted.exchange(true)) shared_->wake_ui();
  }

  // --- frames ---

  void apply(const Bridge::Shared::Frame& frame) {
    const std::vector<Event> events =
        objects_->update(a11y_internal::make_snapshot(frame.tree, options_.window_title, frame.placement));
    if (shared_->status != BridgeStatus::Serving) return;
    for (const Event& e : events) {
      if (const int r = emit(e); r < 0) {
        platform::log::debug(kLog, "cannot send {}:{}: {}", e.member, e.detail, std::strerror(-r));
      }
    }
  }

  int emit(const Event& e) {
    sd_bus_message* m = nullptr;
    const std::string path = a11y_internal::node_path(e.source);
    const std::string iface(e.interface);
    const std::string member(e.member);
    int r = sd_bus_message_new_signal(a11y_, &m, path.c_str(), iface.c_str(), member.c_str());
    if (r >= 0) r = sd_bus_message_append(m, "sii", e.detail.c_str(), e.detail1, e.detail2);
    if (r >= 0) {
      if (const auto* text = std::get_if<std::string>(&e.data)) {
        r = sd_bus_message_append(m, "v", "s", text->c_str());
      } else if (const auto* child = std::get_if<ChildRef>(&e.data)) {
        r = sd_bus_message_open_container(m, 'v', "(so)");
        if (r >= 0) r = a11y_internal::append_ref(m, unique_, child->id);
        if (r >= 0) r = sd_bus_message_close_container(m);
      } else {
        r = sd_bus_message_append(m, "v", "i", 0);
      }
    }
    if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 0);
    if (r >= 0) r = sd_bus_send(a11y_, m, nullptr);
    sd_bus_message_unref(m);
    return r;
  }

  // Hands an action to the UI thread, which sees it as input in its next frame.
  void request(std::uint64_t target, std::string action) {
    {
      const std::lock_guard lock(shared_->mu);
      shared_->actions.push_back({target, std::move(action)});
    }
    shared_->wake_ui();
  }

  BridgeOptions options_;
  std::shared_ptr<Bridge::Shared> shared_;
  std::unique_ptr<a11y_internal::Objects> objects_;
  sd_bus* session_ = nullptr;
  sd_bus* a11y_ = nullptr;
  std::vector<sd_bus_slot*> slots_;
  std::string unique_;
  bool off_ = false;
};

}  // namespace

}  // namespace tandrel::a11y

namespace tandrel::a11y_internal {

void serve(const a11y::BridgeOptions& options, const std::shared_ptr<a11y::Bridge::Shared>& shared) {
  a11y::Server server(options, shared);
  server.run();
}

}  // namespace tandrel::a11y_internal
