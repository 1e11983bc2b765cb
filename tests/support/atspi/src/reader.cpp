#include "velmora_test/atspi/reader.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace velmora_test::atspi {
namespace {

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kDesktopPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr std::size_t kMaxNodes = 5000;

// AT-SPI's state names by number, for dumps.
constexpr const char* kStateNames[] = {"invalid",         "active",
                                       "armed",           "busy",
                                       "checked",         "collapsed",
                                       "defunct",         "editable",
                                       "enabled",         "expandable",
                                       "expanded",        "focusable",
                                       "focused",         "has-tooltip",
                                       "horizontal",      "iconified",
                                       "modal",           "multi-line",
                                       "multiselectable", "opaque",
                                       "pressed",         "resizable",
                                       "selectable",      "selected",
                                       "sensitive",       "showing",
                                       "single-line",     "stale",
                                       "transient",       "vertical",
                                       "visible",         "manages-descendants",
                                       "indeterminate",   "required",
                                       "truncated",       "animated",
                                       "invalid-entry",   "supports-autocompletion",
                                       "selectable-text", "is-default",
                                       "visited",         "checkable",
                                       "has-popup",       "read-only"};

struct Message {
  sd_bus_message* m = nullptr;
  ~Message() { sd_bus_message_unref(m); }
};
struct Error {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~Error() { sd_bus_error_free(&e); }
};

std::optional<std::string> string_property(sd_bus* bus, const Ref& ref, const char* name) {
  Error err;
  char* value = nullptr;
  if (sd_bus_get_property_string(bus, ref.bus.c_str(), ref.path.c_str(), kAccessible, name, &err.e, &value) < 0)
    return std::nullopt;
  std::string out = value != nullptr ? value : "";
  std::free(value);
  return out;
}

std::optional<std::vector<Ref>> read_refs(sd_bus_message* m) {
  std::vector<Ref> out;
  if (sd_bus_message_enter_container(m, 'a', "(so)") < 0) return std::nullopt;
  const char* bus = nullptr;
  const char* path = nullptr;
  int r = 0;
  while ((r = sd_bus_message_read(m, "(so)", &bus, &path)) > 0) out.push_back({bus, path});
  if (r < 0) return std::nullopt;
  return out;
}

int on_signal(sd_bus_message* m, void* self, sd_bus_error*) {
  Event e;
  const char* path = sd_bus_message_get_path(m);
  const char* iface = sd_bus_message_get_interface(m);
  const char* member = sd_bus_message_get_member(m);
  e.path = path != nullptr ? path : "";
  e.interface = iface != nullptr ? iface : "";
  e.member = member != nullptr ? member : "";
  const char* detail = nullptr;
  std::int32_t d1 = 0, d2 = 0;
  if (sd_bus_message_read(m, "sii", &detail, &d1, &d2) >= 0) {
    e.detail = detail != nullptr ? detail : "";
    e.detail1 = d1;
  }
  static_cast<std::vector<Event>*>(self)->push_back(std::move(e));
  return 0;
}

}  // namespace

const Node* Node::find(std::string_view wanted, std::optional<std::uint32_t> wanted_role) const {
  if (name == wanted && (!wanted_role || role == *wanted_role)) return this;
  for (const Node& c : children) {
    if (const Node* hit = c.find(wanted, wanted_role)) return hit;
  }
  return nullptr;
}

std::string Node::dump(int depth) const {
  std::string out(std::size_t(depth) * 2, ' ');
  out += role_name + " \"" + name + "\"";
  if (!description.empty()) out += " description=\"" + description + "\"";
  out += " [";
  bool first = true;
  for (std::uint32_t s : states) {
    if (!first) out += ",";
    first = false;
    out += s < std::size(kStateNames) ? kStateNames[s] : std::to_string(s);
  }
  out += "]";
  if (!actions.empty()) {
    out += " actions=";
    for (std::size_t i = 0; i < actions.size(); ++i) out += (i > 0 ? "," : "") + actions[i];
  }
  out += "\n";
  for (const Node& c : children) out += c.dump(depth + 1);
  return out;
}

Reader::Reader() {
  sd_bus* session = nullptr;
  if (const int r = sd_bus_open_user(&session); r < 0) {
    error_ = std::string("no session bus: ") + std::strerror(-r);
    return;
  }
  Error err;
  Message reply;
  const char* address = nullptr;
  if (sd_bus_call_method(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", &err.e, &reply.m, "") <
          0 ||
      sd_bus_message_read(reply.m, "s", &address) < 0 || address == nullptr) {
    error_ = std::string("no accessibility bus: ") + (err.e.message != nullptr ? err.e.message : "no address");
    sd_bus_flush_close_unref(session);
    return;
  }
  const std::string addr = address;
  sd_bus_flush_close_unref(session);
  int r = sd_bus_new(&bus_);
  if (r >= 0) r = sd_bus_set_address(bus_, addr.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
  if (r >= 0) r = sd_bus_start(bus_);
  if (r < 0) {
    error_ = std::string("cannot connect to ") + addr + ": " + std::strerror(-r);
    bus_ = sd_bus_flush_close_unref(bus_);
  }
}

Reader::~Reader() { sd_bus_flush_close_unref(bus_); }

std::optional<Ref> Reader::find_application(std::string_view name) {
  if (bus_ == nullptr) return std::nullopt;
  Error err;
  Message reply;
  if (sd_bus_call_method(bus_, kRegistry, kDesktopPath, kAccessible, "GetChildren", &err.e, &reply.m, "") < 0)
    return std::nullopt;
  auto apps = read_refs(reply.m);
  if (!apps) return std::nullopt;
  for (const Ref& app : *apps) {
    if (string_property(bus_, app, "Name") == name) return app;
  }
  return std::nullopt;
}

std::optional<Node> Reader::read(const Ref& ref, int depth_limit) {
  if (bus_ == nullptr) return std::nullopt;
  std::size_t budget = kMaxNodes;
  std::function<std::optional<Node>(const Ref&, int)> read_one = [&](const Ref& at, int depth) -> std::optional<Node> {
    if (budget == 0) return std::nullopt;
    --budget;
    Node n;
    n.ref = at;
    auto name = string_property(bus_, at, "Name");
    auto description = string_property(bus_, at, "Description");
    if (!name || !description) return std::nullopt;
    n.name = *name;
    n.description = *description;
    auto call = [&](const char* iface, const char* member, Message& reply) {
      Error err;
      return sd_bus_call_method(bus_, at.bus.c_str(), at.path.c_str(), iface, member, &err.e, &reply.m, "") >= 0;
    };
    {
      Message reply;
      if (!call(kAccessible, "GetRole", reply) || sd_bus_message_read(reply.m, "u", &n.role) < 0) return std::nullopt;
    }
    {
      Message reply;
      const char* role_name = nullptr;
      if (!call(kAccessible, "GetRoleName", reply) || sd_bus_message_read(reply.m, "s", &role_name) < 0)
        return std::nullopt;
      n.role_name = role_name != nullptr ? role_name : "";
    }
    {
      Message reply;
      const void* words = nullptr;
      std::size_t size = 0;
      if (!call(kAccessible, "GetState", reply) || sd_bus_message_read_array(reply.m, 'u', &words, &size) < 0)
        return std::nullopt;
      const auto* w = static_cast<const std::uint32_t*>(words);
      for (std::size_t i = 0; i < size / sizeof(std::uint32_t); ++i) {
        for (std::uint32_t b = 0; b < 32; ++b) {
          if ((w[i] >> b) & 1) n.states.insert(std::uint32_t(i) * 32 + b);
        }
      }
    }
    {
      Message reply;
      bool has_action = false;
      if (call(kAccessible, "GetInterfaces", reply) && sd_bus_message_enter_container(reply.m, 'a', "s") >= 0) {
        const char* iface = nullptr;
        while (sd_bus_message_read(reply.m, "s", &iface) > 0)
          has_action |= std::strcmp(iface, "org.a11y.atspi.Action") == 0;
      }
      Message actions;
      if (has_action && call("org.a11y.atspi.Action", "GetActions", actions) &&
          sd_bus_message_enter_container(actions.m, 'a', "(sss)") >= 0) {
        const char *a = nullptr, *d = nullptr, *k = nullptr;
        while (sd_bus_message_read(actions.m, "(sss)", &a, &d, &k) > 0) n.actions.emplace_back(a);
      }
    }
    if (depth >= depth_limit) return n;
    Message reply;
    if (!call(kAccessible, "GetChildren", reply)) return std::nullopt;
    auto kids = read_refs(reply.m);
    if (!kids) return std::nullopt;
    for (const Ref& k : *kids) {
      if (auto child = read_one(k, depth + 1)) n.children.push_back(std::move(*child));
    }
    return n;
  };
  return read_one(ref, 0);
}

std::optional<Node> Reader::read_application(std::string_view name) {
  auto app = find_application(name);
  return app ? read(*app) : std::nullopt;
}

std::optional<bool> Reader::do_action(const Ref& ref, std::int32_t index) {
  if (bus_ == nullptr) return std::nullopt;
  Error err;
  Message reply;
  int done = 0;
  if (sd_bus_call_method(bus_, ref.bus.c_str(), ref.path.c_str(), "org.a11y.atspi.Action", "DoAction", &err.e, &reply.m,
                         "i", index) < 0 ||
      sd_bus_message_read(reply.m, "b", &done) < 0)
    return std::nullopt;
  return done != 0;
}

std::optional<bool> Reader::grab_focus(const Ref& ref) {
  if (bus_ == nullptr) return std::nullopt;
  Error err;
  Message reply;
  int done = 0;
  if (sd_bus_call_method(bus_, ref.bus.c_str(), ref.path.c_str(), "org.a11y.atspi.Component", "GrabFocus", &err.e,
                         &reply.m, "") < 0 ||
      sd_bus_message_read(reply.m, "b", &done) < 0)
    return std::nullopt;
  return done != 0;
}

namespace {

// Calls a method with the given arguments and hands the reply to `read`; false when either fails.
template <typename... Args>
bool call_and_read(sd_bus* bus, const Ref& ref, const char* iface, const char* member,
                   const std::function<bool(sd_bus_message*)>& read, const char* types, Args... args) {
  if (bus == nullptr) return false;
  Error err;
  Message reply;
  if (sd_bus_call_method(bus, ref.bus.c_str(), ref.path.c_str(), iface, member, &err.e, &reply.m, types, args...) < 0)
    return false;
  return read(reply.m);
}

bool read_ref(sd_bus_message* m, Ref& out) {
  const char* bus = nullptr;
  const char* path = nullptr;
  if (sd_bus_message_read(m, "(so)", &bus, &path) < 0) return false;
  out = {bus, path};
  return true;
}

}  // namespace

std::optional<std::array<std::int32_t, 4>> Reader::extents(const Ref& ref, std::uint32_t coords) {
  std::array<std::int32_t, 4> e{};
  const bool ok = call_and_read(
      bus_, ref, "org.a11y.atspi.Component", "GetExtents",
      [&](sd_bus_message* m) { return sd_bus_message_read(m, "(iiii)", &e[0], &e[1], &e[2], &e[3]) >= 0; }, "u",
      coords);
  return ok ? std::optional(e) : std::nullopt;
}

std::optional<Ref> Reader::accessible_at_point(const Ref& ref, std::int32_t x, std::int32_t y) {
  Ref hit;
  const bool ok = call_and_read(
      bus_, ref, "org.a11y.atspi.Component", "GetAccessibleAtPoint",
      [&](sd_bus_message* m) { return read_ref(m, hit); }, "iiu", x, y, std::uint32_t{0});
  return ok ? std::optional(hit) : std::nullopt;
}

std::optional<std::int32_t> Reader::index_in_parent(const Ref& ref) {
  std::int32_t index = 0;
  const bool ok = call_and_read(
      bus_, ref, kAccessible, "GetIndexInParent",
      [&](sd_bus_message* m) { return sd_bus_message_read(m, "i", &index) >= 0; }, "");
  return ok ? std::optional(index) : std::nullopt;
}

std::optional<Ref> Reader::application_of(const Ref& ref) {
  Ref app;
  const bool ok = call_and_read(
      bus_, ref, kAccessible, "GetApplication", [&](sd_bus_message* m) { return read_ref(m, app); }, "");
  return ok ? std::optional(app) : std::nullopt;
}

std::optional<std::map<std::string, std::string>> Reader::attributes(const Ref& ref) {
  std::map<std::string, std::string> out;
  const bool ok = call_and_read(
      bus_, ref, kAccessible, "GetAttributes",
      [&](sd_bus_message* m) {
        if (sd_bus_message_enter_container(m, 'a', "{ss}") < 0) return false;
        const char* k = nullptr;
        const char* v = nullptr;
        int r = 0;
        while ((r = sd_bus_message_read(m, "{ss}", &k, &v)) > 0) out[k] = v;
        return r >= 0;
      },
      "");
  return ok ? std::optional(out) : std::nullopt;
}

bool Reader::listen() {
  if (bus_ == nullptr) return false;
  for (const char* rule : {"type='signal',interface='org.a11y.atspi.Event.Focus'",
                           "type='signal',interface='org.a11y.atspi.Event.Object'"}) {
    if (sd_bus_add_match(bus_, nullptr, rule, on_signal, &events_) < 0) return false;
  }
  return true;
}

void Reader::pump(std::chrono::milliseconds wait) {
  while (sd_bus_process(bus_, nullptr) > 0) {
  }
  (void)sd_bus_wait(bus_, std::uint64_t(wait.count()) * 1000u);
  while (sd_bus_process(bus_, nullptr) > 0) {
  }
}

std::optional<Event> Reader::wait_event(const std::function<bool(const Event&)>& match, std::chrono::seconds limit) {
  if (bus_ == nullptr) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (!match(events_[i])) continue;
      Event hit = events_[i];
      events_.erase(events_.begin(), events_.begin() + std::ptrdiff_t(i) + 1);
      return hit;
    }
    events_.clear();
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    pump(std::chrono::milliseconds(100));
  }
}

std::optional<Node> wait_for_tree(Reader& reader, std::string_view app_name,
                                  const std::function<bool(const Node&)>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<Node> last;
  for (;;) {
    if (auto tree = reader.read_application(app_name)) {
      last = std::move(tree);
      if (done(*last)) return last;
    }
    if (std::chrono::steady_clock::now() > deadline) return last;
    // The application answers between its frames; a short pause keeps the poll from crowding it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string dump_application(std::string_view app_name) {
  Reader reader;
  if (!reader.ok()) return reader.error() + "\n";
  auto tree = reader.read_application(app_name);
  if (!tree) return "no application \"" + std::string(app_name) + "\" on the accessibility bus\n";
  return tree->dump();
}

std::string pyatspi_dump_script() { return VELMORA_ATSPI_DUMP_SCRIPT; }

}  // namespace velmora_test::atspi
