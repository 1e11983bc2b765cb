// Test helper: reads an application's accessibility tree back over AT-SPI2 as a screen reader does (the
// accessibility bus from org.a11y.Bus on the session bus, the registry's desktop, then each object), watches
// its events and invokes its actions. Its own small sd-bus client, sharing nothing with the bridge it checks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct sd_bus;

namespace velmora_test::atspi {

// AT-SPI's numbers for the roles and states the tests look at.
inline constexpr std::uint32_t kRoleFrame = 23;
inline constexpr std::uint32_t kRoleLabel = 29;
inline constexpr std::uint32_t kRolePushButton = 43;
inline constexpr std::uint32_t kRoleApplication = 75;
inline constexpr std::uint32_t kRoleEntry = 79;
inline constexpr std::uint32_t kStateEnabled = 8;
inline constexpr std::uint32_t kStateFocusable = 11;
inline constexpr std::uint32_t kStateFocused = 12;
inline constexpr std::uint32_t kStateSensitive = 24;

struct Ref {
  std::string bus;
  std::string path;
  bool operator==(const Ref&) const = default;
};

struct Node {
  Ref ref;
  std::string name, description, role_name;
  std::uint32_t role = 0;
  std::set<std::uint32_t> states;
  std::vector<std::string> actions;
  std::vector<Node> children;

  [[nodiscard]] bool has(std::uint32_t state) const { return states.contains(state); }
  // Depth first: the first node with this name (and role, when given).
  [[nodiscard]] const Node* find(std::string_view name, std::optional<std::uint32_t> role = std::nullopt) const;
  // One line a node, indented by depth: role name, name in quotes, description, states, actions.
  [[nodiscard]] std::string dump(int depth = 0) const;
};

struct Event {
  std::string path, interface, member, detail;
  std::int32_t detail1 = 0;
};

class Reader {
 public:
  // Connects to the accessibility bus of the session bus in the environment; ok() is false without one.
  Reader();
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  [[nodiscard]] bool ok() const { return bus_ != nullptr; }
  [[nodiscard]] const std::string& error() const { return error_; }

  // The application the registry lists under this name, or none.
  [[nodiscard]] std::optional<Ref> find_application(std::string_view name);
  // The whole tree under an object (bounded in depth and size); none when the object does not answer.
  [[nodiscard]] std::optional<Node> read(const Ref& ref, int depth_limit = 16);
  // The tree of the application the registry lists under this name.
  [[nodiscard]] std::optional<Node> read_application(std::string_view name);
  // Action.DoAction; none when the call failed.
  [[nodiscard]] std::optional<bool> do_action(const Ref& ref, std::int32_t index);
  // Component.GrabFocus; none when the call failed.
  [[nodiscard]] std::optional<bool> grab_focus(const Ref& ref);
  // Component.GetExtents (x, y, width, height) in screen (0) or window (1) coordinates.
  [[nodiscard]] std::optional<std::array<std::int32_t, 4>> extents(const Ref& ref, std::uint32_t coords = 0);
  // Component.GetAccessibleAtPoint in screen coordinates; a reference to the null path when nothing is there.
  [[nodiscard]] std::optional<Ref> accessible_at_point(const Ref& ref, std::int32_t x, std::int32_t y);
  [[nodiscard]] std::optional<std::int32_t> index_in_parent(const Ref& ref);
  [[nodiscard]] std::optional<Ref> application_of(const Ref& ref);
  [[nodiscard]] std::optional<std::map<std::string, std::string>> attributes(const Ref& ref);

  // From now on, events of the Focus and Object interfaces are collected.
  [[nodiscard]] bool listen();
  // Waits until a collected event matches (events before it are dropped); none when the limit passed.
  [[nodiscard]] std::optional<Event> wait_event(const std::function<bool(const Event&)>& match,
                                                std::chrono::seconds limit = std::chrono::seconds(60));

 private:
  void pump(std::chrono::milliseconds wait);
  sd_bus* bus_ = nullptr;
  std::string error_;
  std::vector<Event> events_;
};

// Polls `read_application` until `done` holds for the tree or the limit passes; the last tree read.
[[nodiscard]] std::optional<Node> wait_for_tree(Reader& reader, std::string_view app_name,
                                                const std::function<bool(const Node&)>& done,
                                                std::chrono::seconds limit = std::chrono::seconds(60));

// For any test: the text dump of an application's tree, or a line saying why there is none.
[[nodiscard]] std::string dump_application(std::string_view app_name);

// The pyatspi script that prints an application's tree as JSON: `python3 SCRIPT NAME` (exit 2: not listed).
[[nodiscard]] std::string pyatspi_dump_script();

}  // namespace velmora_test::atspi
