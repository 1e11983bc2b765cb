#include "internal/atspi_tree.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace tandrel::a11y_internal {
namespace {

using gui_a11y::Role;

constexpr std::string_view kObjectEvents = "org.a11y.atspi.Event.Object";
constexpr std::string_view kFocusEvents = "org.a11y.atspi.Event.Focus";
constexpr std::string_view kWindowEvents = "org.a11y.atspi.Event.Window";

// States whose change is announced; focus has its own events.
constexpr AtspiState kTrackedStates[] = {AtspiState::Active,    AtspiState::Checked,  AtspiState::Enabled,
                                         AtspiState::Sensitive, AtspiState::Selected, AtspiState::Indeterminate,
                                         AtspiState::Editable,  AtspiState::Focusable};

bool clickable(Role r) {
  switch (r) {
    case Role::Button:
    case Role::Checkbox:
    case Role::RadioButton:
    case Role::ComboBox:
    case Role::SelectableLabel:
    case Role::Link:
    case Role::ListItem:
    case Role::MenuItem:
    case Role::Switch:
      return true;
    default:
      return false;
  }
}

bool focusable(Role r) { return clickable(r) || r == Role::TextEdit || r == Role::Slider; }

std::int32_t to_pixels(float v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<std::int32_t>(std::lround(std::clamp(v, -1e9f, 1e9f)));
}

Extents screen_extents(platform::gui::Rect r, const Placement& p) {
  if (r.is_empty()) return {to_pixels(p.window_origin.x * p.zoom), to_pixels(p.window_origin.y * p.zoom), 0, 0};
  const std::int32_t x0 = to_pixels((p.window_origin.x + r.min.x) * p.zoom);
  const std::int32_t y0 = to_pixels((p.window_origin.y + r.min.y) * p.zoom);
  const std::int32_t x1 = to_pixels((p.window_origin.x + r.max.x) * p.zoom);
  const std::int32_t y1 = to_pixels((p.window_origin.y + r.max.y) * p.zoom);
  return {x0, y0, x1 - x0, y1 - y0};
}

StateSet states_of(const gui_a11y::NodeInfo& n, bool focused) {
  StateSet s;
  s.set(AtspiState::Visible);
  s.set(AtspiState::Showing);
  if (n.enabled) {
    s.set(AtspiState::Enabled);
    s.set(AtspiState::Sensitive);
    if (focusable(n.role)) s.set(AtspiState::Focusable);
  }
  if (focused) s.set(AtspiState::Focused);
  const bool checkable = n.role == Role::Checkbox || n.role == Role::RadioButton || n.role == Role::Switch ||
                         n.role == Role::SelectableLabel;
  if (checkable) s.set(AtspiState::Checkable);
  if (n.selected) {
    const gui_a11y::Selected sel = *n.selected;
    if (checkable) {
      if (sel == gui_a11y::Selected::Yes) s.set(AtspiState::Checked);
    } else {
      s.set(AtspiState::Selectable);
      if (sel == gui_a11y::Selected::Yes) s.set(AtspiState::Selected);
    }
    if (sel == gui_a11y::Selected::Mixed) s.set(AtspiState::Indeterminate);
  }
  if (n.role == Role::TextEdit) {
    if (n.enabled) s.set(AtspiState::Editable);
    s.set(AtspiState::SingleLine);
    s.set(AtspiState::SelectableText);
  }
  return s;
}

std::map<std::string, std::string> attributes_of(const gui_a11y::NodeInfo& n) {
  std::map<std::string, std::string> a;
  if (n.position_in_set) a["posinset"] = std::to_string(*n.position_in_set);
  if (n.size_of_set) a["setsize"] = std::to_string(*n.size_of_set);
  if (n.live != gui_a11y::Live::Off) a["container-live"] = n.live == gui_a11y::Live::Polite ? "polite" : "assertive";
  return a;
}

Event object_event(std::uint64_t source, std::string_view member, std::string detail, std::int32_t d1,
                   std::variant<std::monostate, std::string, ChildRef> data = {}) {
  return {source, kObjectEvents, member, std::move(detail), d1, 0, std::move(data)};
}

}  // namespace

AtspiRole atspi_role(Role role) {
  switch (role) {
    case Role::Unknown:
      return AtspiRole::Unknown;
    case Role::Label:
      return AtspiRole::Label;
    case Role::Button:
      return AtspiRole::PushButton;
    case Role::Checkbox:
      return AtspiRole::CheckBox;
    case Role::RadioButton:
      return AtspiRole::RadioButton;
    case Role::ComboBox:
      return AtspiRole::ComboBox;
    case Role::SelectableLabel:
    case Role::Switch:
      return AtspiRole::ToggleButton;
    case Role::TextEdit:
      return AtspiRole::Entry;
    case Role::Slider:
      return AtspiRole::Slider;
    case Role::ListItem:
      return AtspiRole::ListItem;
    case Role::List:
      return AtspiRole::List;
    case Role::Link:
      return AtspiRole::Link;
    case Role::Image:
      return AtspiRole::Image;
    case Role::Window:
      return AtspiRole::Frame;
    case Role::Menu:
      return AtspiRole::Menu;
    case Role::MenuItem:
      return AtspiRole::MenuItem;
    case Role::ScrollArea:
      return AtspiRole::ScrollPane;
    case Role::Group:
      return AtspiRole::Panel;
    case Role::Dialog:
      return AtspiRole::Dialog;
    case Role::Tooltip:
      return AtspiRole::ToolTip;
    case Role::ProgressIndicator:
      return AtspiRole::ProgressBar;
    case Role::Separator:
      return AtspiRole::Separator;
  }
  return AtspiRole::Unknown;
}

std::string_view atspi_role_name(AtspiRole role) {
  switch (role) {
    case AtspiRole::CheckBox:
      return "check box";
    case AtspiRole::ComboBox:
      return "combo box";
    case AtspiRole::Dialog:
      return "dialog";
    case AtspiRole::Frame:
      return "frame";
    case AtspiRole::Image:
      return "image";
    case AtspiRole::Label:
      return "label";
    case AtspiRole::List:
      return "list";
    case AtspiRole::ListItem:
      return "list item";
    case AtspiRole::Menu:
      return "menu";
    case AtspiRole::MenuItem:
      return "menu item";
    case AtspiRole::Panel:
      return "panel";
    case AtspiRole::ProgressBar:
      return "progress bar";
    case AtspiRole::PushButton:
      return "push button";
    case AtspiRole::RadioButton:
      return "radio button";
    case AtspiRole::ScrollPane:
      return "scroll pane";
    case AtspiRole::Separator:
      return "separator";
    case AtspiRole::Slider:
      return "slider";
    case AtspiRole::ToggleButton:
      return "toggle button";
    case AtspiRole::ToolTip:
      return "tool tip";
    case AtspiRole::Unknown:
      return "unknown";
    case AtspiRole::Application:
      return "application";
    case AtspiRole::Entry:
      return "entry";
    case AtspiRole::Link:
      return "link";
  }
  return "unknown";
}

std::string_view atspi_state_name(AtspiState state) {
  switch (state) {
    case AtspiState::Active:
      return "active";
    case AtspiState::Checked:
      return "checked";
    case AtspiState::Editable:
      return "editable";
    case AtspiState::Enabled:
      return "enabled";
    case AtspiState::Focusable:
      return "focusable";
    case AtspiState::Focused:
      return "focused";
    case AtspiState::Selectable:
      return "selectable";
    case AtspiState::Selected:
      return "selected";
    case AtspiState::Sensitive:
      return "sensitive";
    case AtspiState::Showing:
      return "showing";
    case AtspiState::SingleLine:
      return "single-line";
    case AtspiState::Visible:
      return "visible";
    case AtspiState::Indeterminate:
      return "indeterminate";
    case AtspiState::SelectableText:
      return "selectable-text";
    case AtspiState::Checkable:
      return "checkable";
  }
  return "invalid";
}

const Node* Snapshot::find(std::uint64_t id) const {
  auto it = nodes.find(id);
  return it == nodes.end() ? nullptr : &it->second;
}

std::int32_t Snapshot::index_in_parent(std::uint64_t id) const {
  if (id == window) return 0;
  const Node* n = find(id);
  const Node* p = n != nullptr ? find(n->parent) : nullptr;
  if (p == nullptr) return -1;
  for (std::size_t i = 0; i < p->children.size(); ++i) {
    if (p->children[i] == id) return static_cast<std::int32_t>(i);
  }
  return -1;
}

std::optional<std::uint64_t> Snapshot::node_at(std::int32_t x, std::int32_t y) const {
  auto holds = [&](const Node& n) {
    return x >= n.extents.x && y >= n.extents.y && x < n.extents.x + n.extents.width &&
           y < n.extents.y + n.extents.height;
  };
  const Node* at = find(window);
  if (at == nullptr || !holds(*at)) return std::nullopt;
  // Later children are painted over earlier ones.
  for (bool descended = true; descended;) {
    descended = false;
    for (auto it = at->children.rbegin(); it != at->children.rend(); ++it) {
      const Node* child = find(*it);
      if (child != nullptr && holds(*child)) {
        at = child;
        descended = true;
        break;
      }
    }
  }
  return at->id;
}

Snapshot empty_snapshot(std::string_view window_title) {
  Snapshot s;
  s.window = platform::gui::Id::make("root").value();
  Node& w = s.nodes[s.window];
  w.id = s.window;
  w.role = AtspiRole::Frame;
  w.name = std::string(window_title);
  w.states.set(AtspiState::Enabled);
  w.states.set(AtspiState::Sensitive);
  w.states.set(AtspiState::Visible);
  w.states.set(AtspiState::Showing);
  return s;
}

Snapshot make_snapshot(const gui_a11y::Tree& tree, std::string_view window_title, const Placement& placement) {
  Snapshot s;
  s.window = tree.root.value();
  for (const auto& [parent, kids] : tree.children) {
    std::vector<std::uint64_t>& out = s.nodes[parent.value()].children;
    for (platform::gui::Id k : kids) {
      out.push_back(k.value());
      s.nodes[k.value()].parent = parent.value();
    }
  }
  if (tree.focus && tree.nodes.contains(*tree.focus)) s.focus = tree.focus->value();
  for (const auto& [id, info] : tree.nodes) {
    Node& n = s.nodes[id.value()];
    n.id = id.value();
    n.role = atspi_role(info.role);
    n.name = info.label;
    n.description = info.value.value_or("");
    n.states = states_of(info, s.focus == n.id);
    n.extents = screen_extents(info.bounds, placement);
    if (clickable(info.role)) n.actions.emplace_back("click");
    for (const auto& a : info.custom_actions) n.actions.push_back(a.name);
    n.attributes = attributes_of(info);
  }
  // Children of nodes that are not in the tree were put under the root by the builder; drop any left over.
  std::erase_if(s.nodes, [](const auto& kv) { return kv.second.id != kv.first; });
  Node& w = s.nodes[s.window];
  w.parent = 0;
  w.role = AtspiRole::Frame;
  if (w.name.empty()) w.name = std::string(window_title);
  if (placement.window_active) w.states.set(AtspiState::Active);
  w.extents = screen_extents(platform::gui::Rect::from_min_size({0, 0}, placement.window_size), placement);
  return s;
}

std::vector<Event> diff(const Snapshot& before, const Snapshot& after) {
  std::vector<Event> out;
  auto child_set = [](const Node& n) {
    return std::unordered_set<std::uint64_t>(n.children.begin(), n.children.end());
  };
  for (const auto& [id, old] : before.nodes) {
    const Node* now = after.find(id);
    if (now == nullptr || now->children == old.children) continue;
    const auto kept = child_set(*now);
    for (std::size_t i = 0; i < old.children.size(); ++i) {
      if (!kept.contains(old.children[i]))
        out.push_back(
            object_event(id, "ChildrenChanged", "remove", static_cast<std::int32_t>(i), ChildRef{old.children[i]}));
    }
  }
  for (const auto& [id, now] : after.nodes) {
    const Node* old = before.find(id);
    if (old == nullptr || now.children == old->children) continue;
    const auto had = child_set(*old);
    for (std::size_t i = 0; i < now.children.size(); ++i) {
      if (!had.contains(now.children[i]))
        out.push_back(
            object_event(id, "ChildrenChanged", "add", static_cast<std::int32_t>(i), ChildRef{now.children[i]}));
    }
  }
  for (const auto& [id, now] : after.nodes) {
    const Node* old = before.find(id);
    if (old == nullptr) continue;
    if (old->name != now.name) out.push_back(object_event(id, "PropertyChange", "accessible-name", 0, now.name));
    if (old->description != now.description)
      out.push_back(object_event(id, "PropertyChange", "accessible-description", 0, now.description));
    for (AtspiState s : kTrackedStates) {
      const bool on = now.states.has(s);
      if (on == old->states.has(s)) continue;
      out.push_back(object_event(id, "StateChanged", std::string(atspi_state_name(s)), on ? 1 : 0));
      if (s == AtspiState::Active && id == after.window)
        out.push_back({id, kWindowEvents, on ? "Activate" : "Deactivate", "", 0, 0, now.name});
    }
  }
  if (before.focus != after.focus) {
    if (before.focus && after.find(*before.focus) != nullptr)
      out.push_back(object_event(*before.focus, "StateChanged", "focused", 0));
    if (after.focus) {
      out.push_back(object_event(*after.focus, "StateChanged", "focused", 1));
      out.push_back({*after.focus, kFocusEvents, "Focus", "", 0, 0, {}});
    }
  }
  return out;
}

}  // namespace tandrel::a11y_internal
