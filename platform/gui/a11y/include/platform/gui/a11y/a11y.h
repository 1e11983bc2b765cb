// Accessibility: what widgets tell assistive technology. Widgets describe themselves with WidgetInfo;
// custom nodes are recorded only while a tree is being built this frame (an AT client is listening).
// The platform adapter that exports the tree (AT-SPI, UIA) comes later; this module already collects.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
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
};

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
};

enum class EventKind : uint8_t { Clicked, DoubleClicked, TripleClicked, FocusGained, ValueChanged };

struct OutputEvent {
  EventKind kind;
  Id id;
  WidgetInfo info;
};

struct NodeInfo {
  Role role = Role::Unknown;
  std::string label;
  std::optional<std::string> value;
  Live live = Live::Off;
  Rect bounds = Rect::nothing();
  std::optional<bool> selected;
  std::optional<float> scroll_y;
  std::optional<uint32_t> position_in_set;
  std::optional<uint32_t> size_of_set;
  std::optional<Id> active_descendant;
  std::vector<std::string> custom_actions;
  std::optional<Id> parent;
};

// One frame's accessibility output.
class TreeBuilder {
 public:
  void begin_frame(bool enabled);
  bool is_building() const { return enabled_; }
  // Ignored unless a tree is being built this frame.
  void set_node(Id id, NodeInfo node);
  void widget_event(EventKind kind, Id id, WidgetInfo info);
  const std::map<Id, NodeInfo>& nodes() const { return nodes_; }
  std::vector<OutputEvent> take_events();

 private:
  bool enabled_ = false;
  std::map<Id, NodeInfo> nodes_;
  std::vector<OutputEvent> events_;
};

}  // namespace platform::gui::a11y
