#include "internal/atspi_objects.h"

#include <fmt/core.h>

#include <charconv>
#include <clocale>
#include <cstring>

namespace tandrel::a11y_internal {
namespace {

constexpr const char* kObjectPrefix = "/org/a11y/atspi/accessible";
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

class ObjectServer final : public Objects {
 public:
  ObjectServer(std::string app_name, std::string window_title, Hooks hooks)
      : app_name_(std::move(app_name)), hooks_(std::move(hooks)), current_(empty_snapshot(window_title)) {
    const char* locale = std::setlocale(LC_MESSAGES, nullptr);
    locale_ = locale != nullptr ? locale : "C";
  }

  int serve(sd_bus* bus, const std::string& unique, std::vector<sd_bus_slot*>& slots) override {
    unique_ = unique;
    struct Table {
      const char* iface;
      const sd_bus_vtable* vtable;
      sd_bus_object_find_t find;
    };
    const Table tables[] = {{kAccessibleIface, kAccessibleVtable, &ObjectServer::find_accessible},
                            {kApplicationIface, kApplicationVtable, &ObjectServer::find_application},
                            {kComponentIface, kComponentVtable, &ObjectServer::find_component},
                            {kActionIface, kActionVtable, &ObjectServer::find_action}};
    for (const Table& t : tables) {
      sd_bus_slot* slot = nullptr;
      if (const int r = sd_bus_add_fallback_vtable(bus, &slot, kObjectPrefix, t.iface, t.vtable, t.find, this); r < 0)
        return r;
      slots.push_back(slot);
    }
    // Clients ask for a cache of the objects first; an empty one makes them read each object live.
    sd_bus_slot* cache = nullptr;
    if (const int r = sd_bus_add_object_vtable(bus, &cache, kCachePath, "org.a11y.atspi.Cache", kCacheVtable, this);
        r < 0)
      return r;
    slots.push_back(cache);
    return 0;
  }

  void set_desktop(std::string name, std::string path) override {
    desktop_name_ = std::move(name);
    desktop_path_ = std::move(path);
  }

  std::vector<Event> update(Snapshot next) override {
    std::vector<Event> events = diff(current_, next);
    current_ = std::move(next);
    return events;
  }

 private:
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
    if (interest && t.exists()) hooks_.interest();
    return t;
  }
  Target resolve(sd_bus_message* m) { return resolve(sd_bus_message_get_path(m)); }

  int append_ref(sd_bus_message* m, std::uint64_t id) const { return a11y_internal::append_ref(m, unique_, id); }
  int append_app_ref(sd_bus_message* m) const { return sd_bus_message_append(m, "(so)", unique_.c_str(), kAppPath); }
  int append_null_ref(sd_bus_message* m) const { return sd_bus_message_append(m, "(so)", unique_.c_str(), kNullPath); }

  [[nodiscard]] std::vector<std::uint64_t> children_of(const Target& t) const {
    if (t.app) return {current_.window};
    return t.node != nullptr ? t.node->children : std::vector<std::uint64_t>{};
  }

  // Builds the reply with `fill` and sends it.
  template <typename Fill>
  static int reply_with(sd_bus_message* m, Fill&& fill) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = fill(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  static ObjectServer* self_of(void* p) { return static_cast<ObjectServer*>(p); }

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
    ObjectServer* s = self_of(self);
    const Target t = s->resolve(path);
    if (!t.exists()) return gone(error);
    const std::string_view p(property);
    if (p == "Name") return sd_bus_message_append(reply, "s", t.app ? s->app_name_.c_str() : t.node->name.c_str());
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
    ObjectServer* s = self_of(self);
    const Target t = s->resolve(m);
    if (!t.exists()) return gone(error);
    return reply_with(m, [&](sd_bus_message* reply) {
      int r = sd_bus_message_open_container(reply, 'a', "(so)");
      for (std::uint64_t c : s->children_of(t)) {
        if (r >= 0) r = s->append_ref(reply, c);
      }
      if (r >= 0) r = sd_bus_message_close_container(reply);
      return r;
    });
  }

  static int method_child_at(sd_bus_message* m, void* self, sd_bus_error* error) {
    ObjectServer* s = self_of(self);
    const Target t = s->resolve(m);
    if (!t.exists()) return gone(error);
    std::int32_t index = -1;
    if (const int r = sd_bus_message_read(m, "i", &index); r < 0) return r;
    const auto kids = s->children_of(t);
    return reply_with(m, [&](sd_bus_message* reply) {
      return index >= 0 && std::size_t(index) < kids.size() ? s->append_ref(reply, kids[std::size_t(index)])
                                                            : s->append_null_ref(reply);
    });
  }

  static int method_index_in_parent(sd_bus_message* m, void* self, sd_bus_error* error) {
    ObjectServer* s = self_of(self);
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
    return sd_bus_reply_method_return(m, "s", std::string(atspi_role_name(role_of(t))).c_str());
  }

  static int method_state(sd_bus_message* m, void* self, sd_bus_error* error) {
    const Target t = self_of(self)->resolve(m);
    if (!t.exists()) return gone(error);
    const auto words = t.app ? StateSet{}.words() : t.node->states.words();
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
    return reply_with(m, [&](sd_bus_message* reply) {
      int r = sd_bus_message_open_container(reply, 'a', "{ss}");
      for (const auto& [k, v] : attributes) {
        if (r >= 0) r = sd_bus_message_append(reply, "{ss}", k.c_str(), v.c_str());
      }
      if (r >= 0) r = sd_bus_message_close_container(reply);
      return r;
    });
  }

  static int method_application(sd_bus_message* m, void* self, sd_bus_error* error) {
    ObjectServer* s = self_of(self);
    if (!s->resolve(m).exists()) return gone(error);
    return reply_with(m, [&](sd_bus_message* reply) { return s->append_app_ref(reply); });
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
  static Extents relative(const ObjectServer& s, const Node& n, Coords coords) {
    Extents e = n.extents;
    const Node* base = nullptr;
    if (coords == Coords::Window) base = s.current_.find(s.current_.window);
    if (coords == Coords::Parent) base = s.current_.find(n.parent);
    if (base != nullptr) {
      e.x -= base->extents.x;
      e.y -= base->extents.y;
    }
    return e;
  }
  static std::pair<std::int32_t, std::int32_t> to_screen(const ObjectServer& s, std::int32_t x, std::int32_t y,
                                                         Coords coords) {
    if (coords == Coords::Screen) return {x, y};
    const Node* w = s.current_.find(s.current_.window);
    return w != nullptr ? std::pair{x + w->extents.x, y + w->extents.y} : std::pair{x, y};
  }

  // The node's extents in the coordinates the call names, then the reply made of them; `r` is the error.
  template <typename Reply>
  static int reply_extents(sd_bus_message* m, void* self, sd_bus_error* error, Reply&& reply) {
    ObjectServer* s = self_of(self);
    const Target t = s->resolve(m);
    std::uint32_t coords = 0;
    if (const int r = sd_bus_message_read(m, "u", &coords); r < 0) return r;
    if (t.node == nullptr) return gone(error);
    return reply(relative(*s, *t.node, Coords(coords)));
  }
  static int method_extents(sd_bus_message* m, void* self, sd_bus_error* error) {
    return reply_extents(m, self, error, [&](const Extents& e) {
      return sd_bus_reply_method_return(m, "(iiii)", e.x, e.y, e.width, e.height);
    });
  }
  static int method_position(sd_bus_message* m, void* self, sd_bus_error* error) {
    return reply_extents(m, self, error,
                         [&](const Extents& e) { return sd_bus_reply_method_return(m, "ii", e.x, e.y); });
  }
  static int method_size(sd_bus_message* m, void* self, sd_bus_error* error) {
    const Target t = self_of(self)->resolve(m);
    if (t.node == nullptr) return gone(error);
    return sd_bus_reply_method_return(m, "ii", t.node->extents.width, t.node->extents.height);
  }
  // The point the call names, on the screen, then the reply made of it and the node.
  template <typename Reply>
  static int reply_point(sd_bus_message* m, void* self, sd_bus_error* error, Reply&& reply) {
    ObjectServer* s = self_of(self);
    const Target t = s->resolve(m);
    std::int32_t x = 0, y = 0;
    std::uint32_t coords = 0;
    if (const int r = sd_bus_message_read(m, "iiu", &x, &y, &coords); r < 0) return r;
    if (t.node == nullptr) return gone(error);
    const auto [sx, sy] = to_screen(*s, x, y, Coords(coords));
    return reply(*s, *t.node, sx, sy);
  }
  static int method_contains(sd_bus_message* m, void* self, sd_bus_error* error) {
    return reply_point(m, self, error, [&](const ObjectServer&, const Node& n, std::int32_t x, std::int32_t y) {
      const Extents& e = n.extents;
      return sd_bus_reply_method_return(m, "b", x >= e.x && y >= e.y && x < e.x + e.width && y < e.y + e.height);
    });
  }
  static int method_at_point(sd_bus_message* m, void* self, sd_bus_error* error) {
    return reply_point(m, self, error, [&](const ObjectServer& s, const Node&, std::int32_t x, std::int32_t y) {
      const std::optional<std::uint64_t> hit = s.current_.node_at(x, y);
      return reply_with(
          m, [&](sd_bus_message* reply) { return hit ? s.append_ref(reply, *hit) : s.append_null_ref(reply); });
    });
  }
  static int method_layer(sd_bus_message* m, void* self, sd_bus_error* error) {
    ObjectServer* s = self_of(self);
    const Target t = s->resolve(m);
    if (t.node == nullptr) return gone(error);
    return sd_bus_reply_method_return(m, "u", t.node->id == s->current_.window ? kLayerWindow : kLayerWidget);
  }
  static int method_z_order(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "n", std::int16_t{0});
  }
  static int method_alpha(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "d", 1.0); }
  static int method_grab_focus(sd_bus_message* m, void* self, sd_bus_error* error) {
    ObjectServer* s = self_of(self);
    const Target t = s->resolve(m);
    if (t.node == nullptr) return gone(error);
    const bool can = t.node->states.has(AtspiState::Focusable);
    if (can) s->hooks_.request(t.node->id, "focus");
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
    return reply_with(m, [&](sd_bus_message* reply) {
      int r = sd_bus_message_open_container(reply, 'a', "(sss)");
      for (const std::string& a : t.node->actions) {
        if (r >= 0) r = sd_bus_message_append(reply, "(sss)", a.c_str(), "", "");
      }
      if (r >= 0) r = sd_bus_message_close_container(reply);
      return r;
    });
  }
  static int method_do_action(sd_bus_message* m, void* self, sd_bus_error* error) {
    ObjectServer* s = self_of(self);
    const Target t = s->resolve(m);
    std::int32_t i = 0;
    if (const int r = sd_bus_message_read(m, "i", &i); r < 0) return r;
    if (t.node == nullptr) return gone(error);
    const std::string* name = action_at(t, i);
    const bool done = name != nullptr && t.node->states.has(AtspiState::Enabled);
    if (done) s->hooks_.request(t.node->id, *name);
    return sd_bus_reply_method_return(m, "b", done);
  }

  static int method_cache_items(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "a((so)(so)(so)iiassusau)", 0);
  }

  static const sd_bus_vtable kAccessibleVtable[];
  static const sd_bus_vtable kApplicationVtable[];
  static const sd_bus_vtable kComponentVtable[];
  static const sd_bus_vtable kActionVtable[];
  static const sd_bus_vtable kCacheVtable[];

  std::string app_name_;
  Hooks hooks_;
  Snapshot current_;
  std::string locale_;
  std::string unique_;
  std::string desktop_name_, desktop_path_;
  std::int32_t app_id_ = 0;
};

constexpr std::uint64_t kUnprivileged = SD_BUS_VTABLE_UNPRIVILEGED;

const sd_bus_vtable ObjectServer::kAccessibleVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Name", "s", ObjectServer::get_accessible, 0, 0),
    SD_BUS_PROPERTY("Description", "s", ObjectServer::get_accessible, 0, 0),
    SD_BUS_PROPERTY("Parent", "(so)", ObjectServer::get_accessible, 0, 0),
    SD_BUS_PROPERTY("ChildCount", "i", ObjectServer::get_accessible, 0, 0),
    SD_BUS_PROPERTY("Locale", "s", ObjectServer::get_accessible, 0, 0),
    SD_BUS_PROPERTY("AccessibleId", "s", ObjectServer::get_accessible, 0, 0),
    SD_BUS_METHOD("GetChildAtIndex", "i", "(so)", ObjectServer::method_child_at, kUnprivileged),
    SD_BUS_METHOD("GetChildren", "", "a(so)", ObjectServer::method_children, kUnprivileged),
    SD_BUS_METHOD("GetIndexInParent", "", "i", ObjectServer::method_index_in_parent, kUnprivileged),
    SD_BUS_METHOD("GetRelationSet", "", "a(ua(so))", ObjectServer::method_relations, kUnprivileged),
    SD_BUS_METHOD("GetRole", "", "u", ObjectServer::method_role, kUnprivileged),
    SD_BUS_METHOD("GetRoleName", "", "s", ObjectServer::method_role_name, kUnprivileged),
    SD_BUS_METHOD("GetLocalizedRoleName", "", "s", ObjectServer::method_role_name, kUnprivileged),
    SD_BUS_METHOD("GetState", "", "au", ObjectServer::method_state, kUnprivileged),
    SD_BUS_METHOD("GetAttributes", "", "a{ss}", ObjectServer::method_attributes, kUnprivileged),
    SD_BUS_METHOD("GetApplication", "", "(so)", ObjectServer::method_application, kUnprivileged),
    SD_BUS_METHOD("GetInterfaces", "", "as", ObjectServer::method_interfaces, kUnprivileged),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable ObjectServer::kApplicationVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ToolkitName", "s", ObjectServer::get_application, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Version", "s", ObjectServer::get_application, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AtspiVersion", "s", ObjectServer::get_application, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_WRITABLE_PROPERTY("Id", "i", ObjectServer::get_application, ObjectServer::set_application_id, 0,
                             kUnprivileged),
    SD_BUS_METHOD("GetLocale", "u", "s", ObjectServer::method_locale, kUnprivileged),
    SD_BUS_METHOD("RegisterEventListener", "s", "", ObjectServer::method_ignored, kUnprivileged),
    SD_BUS_METHOD("DeregisterEventListener", "s", "", ObjectServer::method_ignored, kUnprivileged),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable ObjectServer::kComponentVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Contains", "iiu", "b", ObjectServer::method_contains, kUnprivileged),
    SD_BUS_METHOD("GetAccessibleAtPoint", "iiu", "(so)", ObjectServer::method_at_point, kUnprivileged),
    SD_BUS_METHOD("GetExtents", "u", "(iiii)", ObjectServer::method_extents, kUnprivileged),
    SD_BUS_METHOD("GetPosition", "u", "ii", ObjectServer::method_position, kUnprivileged),
    SD_BUS_METHOD("GetSize", "", "ii", ObjectServer::method_size, kUnprivileged),
    SD_BUS_METHOD("GetLayer", "", "u", ObjectServer::method_layer, kUnprivileged),
    SD_BUS_METHOD("GetMDIZOrder", "", "n", ObjectServer::method_z_order, kUnprivileged),
    SD_BUS_METHOD("GrabFocus", "", "b", ObjectServer::method_grab_focus, kUnprivileged),
    SD_BUS_METHOD("GetAlpha", "", "d", ObjectServer::method_alpha, kUnprivileged),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable ObjectServer::kActionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("NActions", "i", ObjectServer::get_action, 0, 0),
    SD_BUS_METHOD("GetDescription", "i", "s", ObjectServer::method_action_empty, kUnprivileged),
    SD_BUS_METHOD("GetName", "i", "s", ObjectServer::method_action_name, kUnprivileged),
    SD_BUS_METHOD("GetLocalizedName", "i", "s", ObjectServer::method_action_name, kUnprivileged),
    SD_BUS_METHOD("GetKeyBinding", "i", "s", ObjectServer::method_action_empty, kUnprivileged),
    SD_BUS_METHOD("GetActions", "", "a(sss)", ObjectServer::method_actions, kUnprivileged),
    SD_BUS_METHOD("DoAction", "i", "b", ObjectServer::method_do_action, kUnprivileged),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable ObjectServer::kCacheVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetItems", "", "a((so)(so)(so)iiassusau)", ObjectServer::method_cache_items, kUnprivileged),
    SD_BUS_SIGNAL("AddAccessible", "((so)(so)(so)iiassusau)", 0),
    SD_BUS_SIGNAL("RemoveAccessible", "(so)", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

std::string node_path(std::uint64_t id) { return fmt::format("{}{:016x}", kNodePrefix, id); }

int append_ref(sd_bus_message* m, const std::string& unique, std::uint64_t id) {
  const std::string path = node_path(id);
  return sd_bus_message_append(m, "(so)", unique.c_str(), path.c_str());
}

std::unique_ptr<Objects> Objects::make(std::string app_name, std::string window_title, Hooks hooks) {
  return std::make_unique<ObjectServer>(std::move(app_name), std::move(window_title), std::move(hooks));
}

}  // namespace tandrel::a11y_internal
