// The bridge thread's server: every bus call is asynchronous, so the thread only waits in poll() and a closing window
// never waits on a slow bus.
#include <fmt/core.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstring>

#include "internal/atspi_tree.h"
#include "internal/bridge_shared.h"
#include "platform/log/log.h"

namespace tandrel::a11y {

namespace gui = platform::gui;
using a11y_internal::AtspiRole;
using a11y_internal::ChildRef;
using a11y_internal::Event;
using a11y_internal::Node;
using a11y_internal::Placement;
using a11y_internal::Snapshot;

namespace {

constexpr std::string_view kLog = "tandrel_a11y";
constexpr const char* kObjectPrefix = "/org/a11y/atspi/accessible";
constexpr const char* kAppPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kNullPath = "/org/a11y/atspi/null";
constexpr const char* kCachePath = "/org/a11y/atspi/cache";
constexpr const char* kAccessibleIface = "org.a11y.atspi.Accessible";
constexpr const char* kApplicationIface = "org.a11y.atspi.Application";
constexpr const char* kComponentIface = "org.a11y.atspi.Component";
constexpr const char* kActionIface = "org.a11y.atspi.Action";
constexpr std::string_view kNodePrefix = "/org/a11y/atspi/accessible/";

enum class Coords : std::uint32_t { Screen = 0, Window = 1, Parent = 2 };
constexpr std::uint32_t kLayerWidget = 3;
constexpr std::uint32_t kLayerWindow = 7;

std::string node_path(std::uint64_t id) { return fmt::format("{}{:016x}", kNodePrefix, id); }

// The node id an object path names; none for the application object and for paths that are not ours.
std::optional<std::uint64_t> node_of_path(std::string_view path) {
  if (!path.starts_with(kNodePrefix)) return std::nullopt;
  const std::string_view hex = path.substr(kNodePrefix.size());
  if (hex.empty() || hex.size() > 16) return std::nullopt;
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), id, 16);
  if (ec != std::errc{} || end != hex.data() + hex.size()) return std::nullopt;
  return id;
}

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
        current_(a11y_internal::empty_snapshot(options_.window_title)) {
    const char* locale = std::setlocale(LC_MESSAGES, nullptr);
    locale_ = locale != nullptr ? locale : "C";
  }
  ~Server() {
    for (sd_bus_slot* s : slots_) sd_bus_slot_unref(s);
    sd_bus_flush_close_unref(a11y_);
    sd_bus_flush_close_unref(session_);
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
    struct Table {
      const char* iface;
      const sd_bus_vtable* vtable;
      sd_bus_object_find_t find;
    };
    const Table tables[] = {{kAccessibleIface, kAccessibleVtable, &Server::find_accessible},
                            {kApplicationIface, kApplicationVtable, &Server::find_application},
                            {kComponentIface, kComponentVtable, &Server::find_component},
                            {kActionIface, kActionVtable, &Server::find_action}};
    for (const Table& t : tables) {
      sd_bus_slot* slot = nullptr;
      r = sd_bus_add_fallback_vtable(a11y_, &slot, kObjectPrefix, t.iface, t.vtable, t.find, this);
      if (r < 0) {
        platform::log::info(kLog, "cannot serve {}: {}", t.iface, std::strerror(-r));
        return false;
      }
      slots_.push_back(slot);
    }
    // Clients ask for a cache of the objects first; an empty one makes them read each object live.
    sd_bus_slot* cache = nullptr;
    r = sd_bus_add_object_vtable(a11y_, &cache, kCachePath, "org.a11y.atspi.Cache", kCacheVtable, this);
    if (r < 0) {
      platform::log::info(kLog, "cannot serve the object cache: {}", std::strerror(-r));
      return false;
    }
    slots_.push_back(cache);
    sd_bus_message* call = nullptr;
    r = sd_bus_message_new_method_call(a11y_, &call, "org.a11y.atspi.Registry", kAppPath, "org.a11y.atspi.Socket",
                                       "Embed");
    if (r >= 0) r = sd_bus_message_append(call, "(so)", unique_.c_str(), kAppPath);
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
    s->desktop_name_ = name;
    s->desktop_path_ = path;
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
    a11y_ = sd_bus_flush_close_unref(a11y_);
    session_ = sd_bus_flush_close_unref(session_);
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
    Snapshot next = a11y_internal::make_snapshot(frame.tree, options_.window_title, frame.placement);
    const std::vector<Event> events = a11y_internal::diff(current_, next);
    current_ = std::move(next);
    if (shared_->status != BridgeStatus::Serving) return;
    for (const Event& e : events) {
      if (const int r = emit(e); r < 0) {
        platform::log::debug(kLog, "cannot send {}:{}: {}", e.member, e.detail, std::strerror(-r));
      }
    }
  }

  int emit(const Event& e) {
    sd_bus_message* m = nullptr;
    const std::string path = node_path(e.source);
    const std::string iface(e.interface);
    const std::string member(e.member);
    int r = sd_bus_message_new_signal(a11y_, &m, path.c_str(), iface.c_str(), member.c_str());
    if (r >= 0) r = sd_bus_message_append(m, "sii", e.detail.c_str(), e.detail1, e.detail2);
    if (r >= 0) {
      if (const auto* text = std::get_if<std::string>(&e.data)) {
        r = sd_bus_message_append(m, "v", "s", text->c_str());
      } else if (const auto* child = std::get_if<ChildRef>(&e.data)) {
        r = sd_bus_message_open_container(m, 'v', "(so)");
        if (r >= 0) r = append_ref(m, child->id);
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

  // --- objects ---

  // What an object path names: the application (`app`), a node of the current tree, or nothing.
  struct Target {
    bool app = false;
    const Node* node = nullptr;
    [[nodiscard]] bool exists() const { return app || node != nullptr; }
  };

  // A lookup by a client is interest in the tree; the registry's own calls (it numbers the application
  // through the Application interface) are not.
  Target resolve(const char* path, bool interest = true) {
    Target t;
    if (path == nullptr) return t;
    if (std::strcmp(path, kAppPath) == 0) {
      t.app = true;
    } else if (auto id = node_of_path(path)) {
      t.node = current_.find(*id);
    }
    if (interest && t.exists()) want_tree();
    return t;
  }
  Target resolve(sd_bus_message* m) { return resolve(sd_bus_message_get_path(m)); }

  int append_ref(sd_bus_message* m, std::uint64_t id) const {
    const std::string path = node_path(id);
    return sd_bus_message_append(m, "(so)", unique_.c_str(), path.c_str());
  }
  int append_app_ref(sd_bus_message* m) const { return sd_bus_message_append(m, "(so)", unique_.c_str(), kAppPath); }
  int append_null_ref(sd_bus_message* m) const { return sd_bus_message_append(m, "(so)", unique_.c_str(), kNullPath); }

  [[nodiscard]] std::vector<std::uint64_t> children_of(const Target& t) const {
    if (t.app) return {current_.window};
    return t.node != nullptr ? t.node->children : std::vector<std::uint64_t>{};
  }

  static Server* self_of(void* p) { return static_cast<Server*>(p); }

  static int find_accessible(sd_bus*, const char* path, const char*, void* self, void** found, sd_bus_error*) {
    *found = self;
    return self_of(self)->resolve(path).exists() ? 1 : 0;
  }
  static int find_application(sd_bus*, const char* path, const char*, void* self, void** found, sd_bus_error*) {
    *found = self;
    return self_of(self)->resolve(path, false).app ? 1 : 0;
  }
  static int find_component(sd_bus*, const char* path, const char*, void* self, void** found, sd_bus_error*) {
    *found = self;
    return self_of(self)->resolve(path).node != nullptr ? 1 : 0;
  }
  static int find_action(sd_bus*, const char* path, const char*, void* self, void** found, sd_bus_error*) {
    *found = self;
    const Target t = self_of(self)->resolve(path);
    return t.node != nullptr && !t.node->actions.empty() ? 1 : 0;
  }

  static int gone(sd_bus_error* error) {
    return sd_bus_error_set(error, "org.freedesktop.DBus.Error.UnknownObject", "the object is no longer shown");
  }

  // Accessible properties.
  static int get_accessible(sd_bus*, const char* path, const char*, const char* property, sd_bus_message* reply,
                            void* self, sd_bus_error* error) {
    Server* s = self_of(self);
    const Target t = s->resolve(path);
    if (!t.exists()) return gone(error);
    const std::string_view p(property);
    if (p == "Name")
      return sd_bus_message_append(reply, "s", t.app ? s->options_.app_name.c_str() : t.node->name.c_str());
    if (p == "Description") return sd_bus_message_append(reply, "s", t.app ? "" : t.node->description.c_str());
    if (p == "Locale") return sd_bus_message_append(reply, "s", s->locale_.c_str());
    if (p == "ChildCount")
      return sd_bus_message_append(reply, "i", static_cast<std::int32_t>(s->children_of(t).size()));
    if (p == "AccessibleId")
      return sd_bus_message_append(reply, "s", t.app ? "" : fmt::format("{:016x}", t.node->id).c_str());
    if (p == "Parent") {
      if (t.app) {
        if (s->desktop_path_.empty()) return s->append_null_ref(reply);
        return sd_bus_message_append(reply, "(so)", s->desktop_name_.c_str(), s->desktop_path_.c_str());
      }
      if (t.node->id == s->current_.window) return s->append_app_ref(reply);
      return s->append_ref(reply, t.node->parent);
    }
    return -ENOENT;
  }

  static int method_children(sd_bus_message* m, void* self, sd_bus_error* error) {
    Server* s = self_of(self);
    const Target t = s->resolve(m);
    if (!t.exists()) return gone(error);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(so)");
    for (std::uint64_t c : s->children_of(t)) {
      if (r >= 0) r = s->append_ref(reply, c);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  static int method_child_at(sd_bus_message* m, void* self, sd_bus_error* error) {
    Server* s = self_of(self);
    const Target t = s->resolve(m);
    if (!t.exists()) return gone(error);
    std::int32_t index = -1;
    if (const int r = sd_bus_message_read(m, "i", &index); r < 0) return r;
    const auto kids = s->children_of(t);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) {
      r = index >= 0 && std::size_t(index) < kids.size() ? s->append_ref(reply, kids[std::size_t(index)])
                                                         : s->append_null_ref(reply);
    }
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  static int method_index_in_parent(sd_bus_message* m, void* self, sd_bus_error* error) {
    Server* s = self_of(self);
    const Target t = s->resolve(m);
    if (!t.exists()) return gone(error);
    return sd_bus_reply_method_return(m, "i", t.app ? -1 : s->current_.index_in_parent(t.node->id));
  }

  static int method_relations(sd_bus_message* m, void* self, sd_bus_error* error) {
    if (!self_of(self)->resolve(m).exists()) return gone(error);
    return sd_bus_reply_method_return(m, "a(ua(so))", 0);
  }

  static AtspiRole role_of(const Target& t) { return t.app ? AtspiRole::Application : t.node->role; }

  static int method_role(sd_bus_message* m, void* self, sd_bus_error* error) {
    const Target t = self_of(self)->resolve(m);
    if (!t.exists()) return gone(error);
    return sd_bus_reply_method_return(m, "u", static_cast<std::uint32_t>(role_of(t)));
  }

  static int method_role_name(sd_bus_message* m, void* self, sd_bus_error* error) {
    const Target t = self_of(self)->resolve(m);
    if (!t.exists()) return gone(error);
    return sd_bus_reply_method_return(m, "s", std::string(a11y_internal::atspi_role_name(role_of(t))).c_str());
  }

  static int method_state(sd_bus_message* m, void* self, sd_bus_error* error) {
    const Target t = self_of(self)->resolve(m);
    if (!t.exists()) return gone(error);
    const auto words = t.app ? a11y_internal::StateSet{}.words() : t.node->states.words();
    return sd_bus_reply_method_return(m, "au", 2, words[0], words[1]);
  }

  static int method_attributes(sd_bus_message* m, void* self, sd_bus_error* error) {
    const Target t = self_of(self)->resolve(m);
    if (!t.exists()) return gone(error);
    std::map<std::string, std::string> attributes;
    if (t.app) {
      attributes["toolkit"] = "tandrel";
    } else {
      attributes = t.node->attributes;
    }
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "{ss}");
    for (const auto& [k, v] : attributes) {
      if (r >= 0) r = sd_bus_message_append(reply, "{ss}", k.c_str(), v.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  static int method_application(sd_bus_message* m, void* self, sd_bus_error* error) {
    Server* s = self_of(self);
    if (!s->resolve(m).exists()) return gone(error);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = s->append_app_ref(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  static int method_interfaces(sd_bus_message* m, void* self, sd_bus_error* error) {
    const Target t = self_of(self)->resolve(m);
    if (!t.exists()) return gone(error);
    if (t.app) return sd_bus_reply_method_return(m, "as", 2, kAccessibleIface, kApplicationIface);
    if (t.node->actions.empty()) return sd_bus_reply_method_return(m, "as", 2, kAccessibleIface, kComponentIface);
    return sd_bus_reply_method_return(m, "as", 3, kAccessibleIface, kComponentIface, kActionIface);
  }

  // Application.
  static int get_application(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* self,
                             sd_bus_error*) {
    const std::string_view p(property);
    if (p == "ToolkitName") return sd_bus_message_append(reply, "s", "tandrel");
    if (p == "Version") return sd_bus_message_append(reply, "s", "1.0");
    if (p == "AtspiVersion") return sd_bus_message_append(reply, "s", "2.1");
    if (p == "Id") return sd_bus_message_append(reply, "i", self_of(self)->app_id_);
    return -ENOENT;
  }
  // The registry numbers the applications it holds.
  static int set_application_id(sd_bus*, const char*, const char*, const char*, sd_bus_message* value, void* self,
                                sd_bus_error*) {
    return sd_bus_message_read(value, "i", &self_of(self)->app_id_);
  }
  static int method_locale(sd_bus_message* m, void* self, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "s", self_of(self)->locale_.c_str());
  }
  static int method_ignored(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

  // Component.
  static a11y_internal::Extents relative(const Server& s, const Node& n, Coords coords) {
    a11y_internal::Extents e = n.extents;
    const Node* base = nullptr;
    if (coords == Coords::Window) base = s.current_.find(s.current_.window);
    if (coords == Coords::Parent) base = s.current_.find(n.parent);
    if (base != nullptr) {
      e.x -= base->extents.x;
      e.y -= base->extents.y;
    }
    return e;
  }
  static std::pair<std::int32_t, std::int32_t> to_screen(const Server& s, std::int32_t x, std::int32_t y,
                                                         Coords coords) {
    if (coords == Coords::Screen) return {x, y};
    const Node* w = s.current_.find(s.current_.window);
    return w != nullptr ? std::pair{x + w->extents.x, y + w->extents.y} : std::pair{x, y};
  }

  static int method_extents(sd_bus_message* m, void* self, sd_bus_error* error) {
    Server* s = self_of(self);
    const Target t = s->resolve(m);
    std::uint32_t coords = 0;
    if (const int r = sd_bus_message_read(m, "u", &coords); r < 0) return r;
    if (t.node == nullptr) return gone(error);
    const auto e = relative(*s, *t.node, Coords(coords));
    return sd_bus_reply_method_return(m, "(iiii)", e.x, e.y, e.width, e.height);
  }
  static int method_position(sd_bus_message* m, void* self, sd_bus_error* error) {
    Server* s = self_of(self);
    const Target t = s->resolve(m);
    std::uint32_t coords = 0;
    if (const int r = sd_bus_message_read(m, "u", &coords); r < 0) return r;
    if (t.node == nullptr) return gone(error);
    const auto e = relative(*s, *t.node, Coords(coords));
    return sd_bus_reply_method_return(m, "ii", e.x, e.y);
  }
  static int method_size(sd_bus_message* m, void* self, sd_bus_error* error) {
    const Target t = self_of(self)->resolve(m);
    if (t.node == nullptr) return gone(error);
    return sd_bus_reply_method_return(m, "ii", t.node->extents.width, t.node->extents.height);
  }
  static int method_contains(sd_bus_message* m, void* self, sd_bus_error* error) {
    Server* s = self_of(self);
    const Target t = s->resolve(m);
    std::int32_t x = 0, y = 0;
    std::uint32_t coords = 0;
    if (const int r = sd_bus_message_read(m, "iiu", &x, &y, &coords); r < 0) return r;
    if (t.node == nullptr) return gone(error);
    const auto [sx, sy] = to_screen(*s, x, y, Coords(coords));
    const auto& e = t.node->extents;
    return sd_bus_reply_method_return(m, "b", sx >= e.x && sy >= e.y && sx < e.x + e.width && sy < e.y + e.height);
  }
  static int method_at_point(sd_bus_message* m, void* self, sd_bus_error* error) {
    Server* s = self_of(self);
    const Target t = s->resolve(m);
    std::int32_t x = 0, y = 0;
    std::uint32_t coords = 0;
    if (const int r = sd_bus_message_read(m, "iiu", &x, &y, &coords); r < 0) return r;
    if (t.node == nullptr) return gone(error);
    const auto [sx, sy] = to_screen(*s, x, y, Coords(coords));
    const std::optional<std::uint64_t> hit = s->current_.node_at(sx, sy);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = hit ? s->append_ref(reply, *hit) : s->append_null_ref(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }
  static int method_layer(sd_bus_message* m, void* self, sd_bus_error* error) {
    Server* s = self_of(self);
    const Target t = s->resolve(m);
    if (t.node == nullptr) return gone(error);
    return sd_bus_reply_method_return(m, "u", t.node->id == s->current_.window ? kLayerWindow : kLayerWidget);
  }
  static int method_z_order(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "n", std::int16_t{0});
  }
  static int method_alpha(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "d", 1.0); }
  static int method_grab_focus(sd_bus_message* m, void* self, sd_bus_error* error) {
    Server* s = self_of(self);
    const Target t = s->resolve(m);
    if (t.node == nullptr) return gone(error);
    const bool can = t.node->states.has(a11y_internal::AtspiState::Focusable);
    if (can) s->request(t.node->id, "focus");
    return sd_bus_reply_method_return(m, "b", can);
  }

  // Action.
  static int get_action(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void* self,
                        sd_bus_error* error) {
    const Target t = self_of(self)->resolve(path);
    if (t.node == nullptr) return gone(error);
    return sd_bus_message_append(reply, "i", static_cast<std::int32_t>(t.node->actions.size()));
  }
  // The action's name for an index, or none when out of range.
  static const std::string* action_at(const Target& t, std::int32_t i) {
    if (t.node == nullptr || i < 0 || std::size_t(i) >= t.node->actions.size()) return nullptr;
    return &t.node->actions[std::size_t(i)];
  }
  static int method_action_name(sd_bus_message* m, void* self, sd_bus_error* error) {
    const Target t = self_of(self)->resolve(m);
    std::int32_t i = 0;
    if (const int r = sd_bus_message_read(m, "i", &i); r < 0) return r;
    if (t.node == nullptr) return gone(error);
    const std::string* name = action_at(t, i);
    return sd_bus_reply_method_return(m, "s", name != nullptr ? name->c_str() : "");
  }
  static int method_action_empty(sd_bus_message* m, void* self, sd_bus_error* error) {
    const Target t = self_of(self)->resolve(m);
    std::int32_t i = 0;
    if (const int r = sd_bus_message_read(m, "i", &i); r < 0) return r;
    if (t.node == nullptr) return gone(error);
    return sd_bus_reply_method_return(m, "s", "");
  }
  static int method_actions(sd_bus_message* m, void* self, sd_bus_error* error) {
    const Target t = self_of(self)->resolve(m);
    if (t.node == nullptr) return gone(error);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(sss)");
    for (const std::string& a : t.node->actions) {
      if (r >= 0) r = sd_bus_message_append(reply, "(sss)", a.c_str(), "", "");
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }
  static int method_do_action(sd_bus_message* m, void* self, sd_bus_error* error) {
    Server* s = self_of(self);
    const Target t = s->resolve(m);
    std::int32_t i = 0;
    if (const int r = sd_bus_message_read(m, "i", &i); r < 0) return r;
    if (t.node == nullptr) return gone(error);
    const std::string* name = action_at(t, i);
    const bool done = name != nullptr && t.node->states.has(a11y_internal::AtspiState::Enabled);
    if (done) s->request(t.node->id, *name);
    return sd_bus_reply_method_return(m, "b", done);
  }

  static int method_cache_items(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "a((so)(so)(so)iiassusau)", 0);
  }

  // Hands an action to the UI thread, which sees it as input in its next frame.
  void request(std::uint64_t target, std::string action) {
    {
      const std::lock_guard lock(shared_->mu);
      shared_->actions.push_back({target, std::move(action)});
    }
    shared_->wake_ui();
  }

  static const sd_bus_vtable kAccessibleVtable[];
  static const sd_bus_vtable kApplicationVtable[];
  static const sd_bus_vtable kComponentVtable[];
  static const sd_bus_vtable kActionVtable[];
  static const sd_bus_vtable kCacheVtable[];

  BridgeOptions options_;
  std::shared_ptr<Bridge::Shared> shared_;
  Snapshot current_;
  std::string locale_;
  sd_bus* session_ = nullptr;
  sd_bus* a11y_ = nullptr;
  std::vector<sd_bus_slot*> slots_;
  std::string unique_;
  std::string desktop_name_, desktop_path_;
  std::int32_t app_id_ = 0;
  bool off_ = false;
};

constexpr std::uint64_t kUnprivileged = SD_BUS_VTABLE_UNPRIVILEGED;

const sd_bus_vtable Server::kAccessibleVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Name", "s", Server::get_accessible, 0, 0),
    SD_BUS_PROPERTY("Description", "s", Server::get_accessible, 0, 0),
    SD_BUS_PROPERTY("Parent", "(so)", Server::get_accessible, 0, 0),
    SD_BUS_PROPERTY("ChildCount", "i", Server::get_accessible, 0, 0),
    SD_BUS_PROPERTY("Locale", "s", Server::get_accessible, 0, 0),
    SD_BUS_PROPERTY("AccessibleId", "s", Server::get_accessible, 0, 0),
    SD_BUS_METHOD("GetChildAtIndex", "i", "(so)", Server::method_child_at, kUnprivileged),
    SD_BUS_METHOD("GetChildren", "", "a(so)", Server::method_children, kUnprivileged),
    SD_BUS_METHOD("GetIndexInParent", "", "i", Server::method_index_in_parent, kUnprivileged),
    SD_BUS_METHOD("GetRelationSet", "", "a(ua(so))", Server::method_relations, kUnprivileged),
    SD_BUS_METHOD("GetRole", "", "u", Server::method_role, kUnprivileged),
    SD_BUS_METHOD("GetRoleName", "", "s", Server::method_role_name, kUnprivileged),
    SD_BUS_METHOD("GetLocalizedRoleName", "", "s", Server::method_role_name, kUnprivileged),
    SD_BUS_METHOD("GetState", "", "au", Server::method_state, kUnprivileged),
    SD_BUS_METHOD("GetAttributes", "", "a{ss}", Server::method_attributes, kUnprivileged),
    SD_BUS_METHOD("GetApplication", "", "(so)", Server::method_application, kUnprivileged),
    SD_BUS_METHOD("GetInterfaces", "", "as", Server::method_interfaces, kUnprivileged),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable Server::kApplicationVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ToolkitName", "s", Server::get_application, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Version", "s", Server::get_application, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AtspiVersion", "s", Server::get_application, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_WRITABLE_PROPERTY("Id", "i", Server::get_application, Server::set_application_id, 0, kUnprivileged),
    SD_BUS_METHOD("GetLocale", "u", "s", Server::method_locale, kUnprivileged),
    SD_BUS_METHOD("RegisterEventListener", "s", "", Server::method_ignored, kUnprivileged),
    SD_BUS_METHOD("DeregisterEventListener", "s", "", Server::method_ignored, kUnprivileged),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable Server::kComponentVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Contains", "iiu", "b", Server::method_contains, kUnprivileged),
    SD_BUS_METHOD("GetAccessibleAtPoint", "iiu", "(so)", Server::method_at_point, kUnprivileged),
    SD_BUS_METHOD("GetExtents", "u", "(iiii)", Server::method_extents, kUnprivileged),
    SD_BUS_METHOD("GetPosition", "u", "ii", Server::method_position, kUnprivileged),
    SD_BUS_METHOD("GetSize", "", "ii", Server::method_size, kUnprivileged),
    SD_BUS_METHOD("GetLayer", "", "u", Server::method_layer, kUnprivileged),
    SD_BUS_METHOD("GetMDIZOrder", "", "n", Server::method_z_order, kUnprivileged),
    SD_BUS_METHOD("GrabFocus", "", "b", Server::method_grab_focus, kUnprivileged),
    SD_BUS_METHOD("GetAlpha", "", "d", Server::method_alpha, kUnprivileged),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable Server::kActionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("NActions", "i", Server::get_action, 0, 0),
    SD_BUS_METHOD("GetDescription", "i", "s", Server::method_action_empty, kUnprivileged),
    SD_BUS_METHOD("GetName", "i", "s", Server::method_action_name, kUnprivileged),
    SD_BUS_METHOD("GetLocalizedName", "i", "s", Server::method_action_name, kUnprivileged),
    SD_BUS_METHOD("GetKeyBinding", "i", "s", Server::method_action_empty, kUnprivileged),
    SD_BUS_METHOD("GetActions", "", "a(sss)", Server::method_actions, kUnprivileged),
    SD_BUS_METHOD("DoAction", "i", "b", Server::method_do_action, kUnprivileged),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable Server::kCacheVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetItems", "", "a((so)(so)(so)iiassusau)", Server::method_cache_items, kUnprivileged),
    SD_BUS_SIGNAL("AddAccessible", "((so)(so)(so)iiassusau)", 0),
    SD_BUS_SIGNAL("RemoveAccessible", "(so)", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

}  // namespace tandrel::a11y

namespace tandrel::a11y_internal {

void serve(const a11y::BridgeOptions& options, const std::shared_ptr<a11y::Bridge::Shared>& shared) {
  a11y::Server server(options, shared);
  server.run();
}

}  // namespace tandrel::a11y_internal
