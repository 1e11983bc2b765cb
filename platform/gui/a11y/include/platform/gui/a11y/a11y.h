// Accessibility: what widgets tell assistive technology. Widgets describe themselves with WidgetInfo, which
// becomes a node of the frame's tree (and an output event when the widget was clicked, gained focus or
// changed); screens add custom nodes (live regions, list positions, custom actions). Nodes are recorded only
// while a tree is built this frame (an assistive client is listening). Action requests come back as input
// events. A platform adapter (AT-SPI) exports the tree; until then it can be dumped as JSON.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gui/core/geometry.h"
#include "platform/gui/core/id.h"

namespace platform::gui::a11y {

enum class Role : uint8_t {
  Unknown,
  Label,
  Button,
  Checkbox,
  RadioButton,
  ComboBox,
  SelectableLabel,
  TextEdit,
  Slider,
  ListItem,
  List,
  Link,
  Image,
  Window,
  Menu,
  MenuItem,
  ScrollArea,
  Group,
  Dialog,
  Tooltip,
  ProgressIndicator,
  Separator,
  Switch,
};
std::string_view role_name(Role r);

enum class Selected : uint8_t { No, Yes, Mixed };
enum class Live : uint8_t { Off, Polite, Assertive };

struct WidgetInfo {
  Role role = Role::Unknown;
  bool enabled = true;
  std::optional<Selected> selected;
  std::string label;
  std::optional<std::string> value_text;

  static WidgetInfo labeled(Role role, bool enabled, std::string label) {
    return {role, enabled, std::nullopt, std::move(label), std::nullopt};
  }
  static WidgetInfo selected_labeled(Role role, bool enabled, bool selected, std::string label) {
    return {role, enabled, selected ? Selected::Yes : Selected::No, std::move(label), std::nullopt};
  }
  static WidgetInfo text_edit(bool enabled, std::string label, std::string value) {
    return {Role::TextEdit, enabled, std::nullopt, std::move(label), std::move(value)};
  }
};

enum class EventKind : uint8_t { Clicked, DoubleClicked, TripleClicked, FocusGained, ValueChanged };

struct OutputEvent {
  EventKind kind;
  Id id;
  WidgetInfo info;
};

struct CustomAction {
  std::string name;  // what the action is called ("Reply", "Delete")
  bool operator==(const CustomAction&) const = default;
};

struct NodeInfo {
  Role role = Role::Unknown;
  std::string label;
  std::optional<std::string> value;
  Live live = Live::Off;
  Rect bounds = Rect::nothing();
  bool enabled = true;
  std::optional<Selected> selected;
  std::optional<float> scroll_x;
  std::optional<float> scroll_y;
  std::optional<uint32_t> position_in_set;  // 1-based
  std::optional<uint32_t> size_of_set;
  std::optional<Id> active_descendant;
  std::vector<CustomAction> custom_actions;
  // The node it belongs under; none puts it under the root.
  std::optional<Id> parent;
};

// One frame's tree: nodes by id, children in the order their nodes were added.
struct Tree {
  Id root;
  std::map<Id, NodeInfo> nodes;
  std::map<Id, std::vector<Id>> children;
  std::optional<Id> focus;

  std::vector<Id> children_of(Id id) const;
  // Nodes nested under their parents, with roles, labels, values, bounds, set positions and actions.
  std::string to_json() const;
};

class TreeBuilder {
 public:
  void begin_frame(bool enabled, Id root = Id::make("root"));
  bool is_building() const { return enabled_; }
  // Ignored unless a tree is being built this frame; a node set twice keeps its place and takes the new info.
  void set_node(Id id, NodeInfo node);
  void set_focus(std::optional<Id> id);
  void widget_event(EventKind kind, Id id, WidgetInfo info);
  const std::map<Id, NodeInfo>& nodes() const { return tree_.nodes; }
  std::vector<OutputEvent> take_events();
  // The frame's tree (none when nothing was built); the builder is empty afterwards.
  std::optional<Tree> take_tree();

 private:
  bool enabled_ = false;
  Tree tree_;
  std::vector<Id> order_;
  std::vector<OutputEvent> events_;
};

}  // namespace platform::gui::a11y
