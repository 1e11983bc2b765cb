// The accessibility tree as AT-SPI sees it: one frame's toolkit tree turned into AT-SPI roles, states,
// names and screen extents (a snapshot), and the events that tell assistive technology how one snapshot
// differs from the one before. Pure: no bus here, so the mapping and the diff are tested on their own.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/gui/a11y/a11y.h"

namespace tandrel::a11y_internal {

namespace gui_a11y = platform::gui::a11y;

// AT-SPI role numbers (the protocol's AtspiRole values) of the roles the toolkit has.
enum class AtspiRole : std::uint32_t {
  CheckBox = 7,
  ComboBox = 11,
  Dialog = 16,
  Frame = 23,
  Image = 27,
  Label = 29,
  List = 31,
  ListItem = 32,
  Menu = 33,
  MenuItem = 35,
  Panel = 39,
  ProgressBar = 42,
  PushButton = 43,
  RadioButton = 44,
  ScrollPane = 49,
  Separator = 50,
  Slider = 51,
  ToggleButton = 62,
  ToolTip = 64,
  Unknown = 67,
  Application = 75,
  Entry = 79,
  Link = 88,
};

// AT-SPI state numbers (AtspiStateType); a state set is two 32-bit words on the wire.
enum class AtspiState : std::uint32_t {
  Active = 1,
  Checked = 4,
  Editable = 7,
  Enabled = 8,
  Focusable = 11,
  Focused = 12,
  Selectable = 22,
  Selected = 23,
  Sensitive = 24,
  Showing = 25,
  SingleLine = 26,
  Visible = 30,
  Indeterminate = 32,
  SelectableText = 38,
  Checkable = 41,
};

struct StateSet {
  std::uint64_t bits = 0;
  void set(AtspiState s) { bits |= std::uint64_t{1} << static_cast<std::uint32_t>(s); }
  [[nodiscard]] bool has(AtspiState s) const { return (bits >> static_cast<std::uint32_t>(s)) & 1; }
  [[nodiscard]] std::array<std::uint32_t, 2> words() const {
    return {static_cast<std::uint32_t>(bits), static_cast<std::uint32_t>(bits >> 32)};
  }
  bool operator==(const StateSet&) const = default;
};

[[nodiscard]] AtspiRole atspi_role(gui_a11y::Role role);
// The English role name AT-SPI gives a role ("push button", "entry").
[[nodiscard]] std::string_view atspi_role_name(AtspiRole role);
// The name of a state in Object:StateChanged events ("focused", "checked").
[[nodiscard]] std::string_view atspi_state_name(AtspiState state);

// In screen pixels.
struct Extents {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Extents&) const = default;
};

struct Node {
  std::uint64_t id = 0;
  AtspiRole role = AtspiRole::Unknown;
  std::string name;
  std::string description;
  StateSet states;
  Extents extents;
  std::uint64_t parent = 0;  // 0: under the application
  std::vector<std::uint64_t> children;
  // What Action.DoAction(i) asks of the toolkit: "click" or a screen's own action.
  std::vector<std::string> actions;
  std::map<std::string, std::string> attributes;
  bool operator==(const Node&) const = default;
};

// One frame's tree. The window (the toolkit's root) is the application's only child.
struct Snapshot {
  std::uint64_t window = 0;
  std::map<std::uint64_t, Node> nodes;
  std::optional<std::uint64_t> focus;

  [[nodiscard]] const Node* find(std::uint64_t id) const;
  // The index of a node among its parent's children; the window is 0, an unknown node -1.
  [[nodiscard]] std::int32_t index_in_parent(std::uint64_t id) const;
  // The deepest node whose extents hold the screen point, searching from the window down; none outside it.
  [[nodiscard]] std::optional<std::uint64_t> node_at(std::int32_t x, std::int32_t y) const;
};

struct Placement {
  platform::gui::Pos2 window_origin;  // the window's content area on the desktop, in points
  platform::gui::Vec2 window_size;
  float zoom = 1;  // window pixels per toolkit point
  bool window_active = true;
};

// A window with no tree yet: just its frame, named after the title.
[[nodiscard]] Snapshot empty_snapshot(std::string_view window_title);
// The window node takes the root's label, or the title when it has none.
[[nodiscard]] Snapshot make_snapshot(const gui_a11y::Tree& tree, std::string_view window_title,
                                     const Placement& placement);

// An event for the bus: emitted on the source node's object, as interface.member with the detail words.
struct ChildRef {
  std::uint64_t id = 0;
  bool operator==(const ChildRef&) const = default;
};
struct Event {
  std::uint64_t source = 0;
  std::string_view interface;  // "org.a11y.atspi.Event.Object", "...Event.Focus", "...Event.Window"
  std::string_view member;     // "StateChanged", "ChildrenChanged", "PropertyChange", "Focus", "Activate"
  std::string detail;
  std::int32_t detail1 = 0;
  std::int32_t detail2 = 0;
  std::variant<std::monostate, std::string, ChildRef> data;
  bool operator==(const Event&) const = default;
};

// What changed from `before` to `after`, in this order: children removed, children added, names,
// descriptions and states, then focus (the old focus loses it before the new one gains it).
[[nodiscard]] std::vector<Event> diff(const Snapshot& before, const Snapshot& after);

}  // namespace tandrel::a11y_internal
