#include <cstdio>
#include <utility>

#include "platform/gui/a11y/a11y.h"

namespace platform::gui::a11y {
namespace {

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(c));
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void append_number(std::string& out, float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", double(v));
  out += buf;
}

std::string_view selected_name(Selected s) {
  switch (s) {
    case Selected::No:
      return "false";
    case Selected::Yes:
      return "true";
    case Selected::Mixed:
      return "\"mixed\"";
  }
  return "false";
}

void append_node(const Tree& tree, Id id, std::string& out) {
  out += "{\"id\":";
  out += std::to_string(id.value());
  auto it = tree.nodes.find(id);
  if (it != tree.nodes.end()) {
    const NodeInfo& n = it->second;
    out += ",\"role\":";
    append_json_string(out, role_name(n.role));
    out += ",\"label\":";
    append_json_string(out, n.label);
    if (n.value) {
      out += ",\"value\":";
      append_json_string(out, *n.value);
    }
    if (!n.enabled) out += ",\"enabled\":false";
    if (n.selected) {
      out += ",\"selected\":";
      out += selected_name(*n.selected);
    }
    if (n.live != Live::Off) out += n.live == Live::Polite ? ",\"live\":\"polite\"" : ",\"live\":\"assertive\"";
    if (!n.bounds.is_empty()) {
      out += ",\"bounds\":[";
      append_number(out, n.bounds.min.x);
      out += ",";
      append_number(out, n.bounds.min.y);
      out += ",";
      append_number(out, n.bounds.max.x);
      out += ",";
      append_number(out, n.bounds.max.y);
      out += "]";
    }
    if (n.scroll_x) {
      out += ",\"scroll_x\":";
      append_number(out, *n.scroll_x);
    }
    if (n.scroll_y) {
      out += ",\"scroll_y\":";
      append_number(out, *n.scroll_y);
    }
    if (n.position_in_set) out += ",\"position_in_set\":" + std::to_string(*n.position_in_set);
    if (n.size_of_set) out += ",\"size_of_set\":" + std::to_string(*n.size_of_set);
    if (n.active_descendant) out += ",\"active_descendant\":" + std::to_string(n.active_descendant->value());
    if (!n.custom_actions.empty()) {
      out += ",\"actions\":[";
      for (size_t i = 0; i < n.custom_actions.size(); ++i) {
        if (i > 0) out += ",";
        append_json_string(out, n.custom_actions[i].name);
      }
      out += "]";
    }
  }
  if (tree.focus == id) out += ",\"focused\":true";
  auto kids = tree.children_of(id);
  if (!kids.empty()) {
    out += ",\"children\":[";
    for (size_t i = 0; i < kids.size(); ++i) {
      if (i > 0) out += ",";
      append_node(tree, kids[i], out);
    }
    out += "]";
  }
  out += "}";
}

}  // namespace

std::string_view role_name(Role r) {
  switch (r) {
    case Role::Unknown:
      return "unknown";
    case Role::Label:
      return "label";
    case Role::Button:
      return "button";
    case Role::Checkbox:
      return "checkbox";
    case Role::RadioButton:
      return "radio_button";
    case Role::ComboBox:
      return "combo_box";
    case Role::SelectableLabel:
      return "selectable_label";
    case Role::TextEdit:
      return "text_edit";
    case Role::Slider:
      return "slider";
    case Role::ListItem:
      return "list_item";
    case Role::List:
      return "list";
    case Role::Link:
      return "link";
    case Role::Image:
      return "image";
    case Role::Window:
      return "window";
    case Role::Menu:
      return "menu";
    case Role::MenuItem:
      return "menu_item";
    case Role::ScrollArea:
      return "scroll_area";
    case Role::Group:
      return "group";
    case Role::Dialog:
      return "dialog";
    case Role::Tooltip:
      return "tooltip";
    case Role::ProgressIndicator:
      return "progress_indicator";
    case Role::Separator:
      return "separator";
    case Role::Switch:
      return "switch";
  }
  return "unknown";
}

std::vector<Id> Tree::children_of(Id id) const {
  auto it = children.find(id);
  return it == children.end() ? std::vector<Id>{} : it->second;
}

std::string Tree::to_json() const {
  std::string out;
  append_node(*this, root, out);
  return out;
}

void TreeBuilder::begin_frame(bool enabled, Id root) {
  enabled_ = enabled;
  tree_ = Tree{};
  tree_.root = root;
  order_.clear();
  events_.clear();
}

void TreeBuilder::set_node(Id id, NodeInfo node) {
  if (!enabled_) return;
  auto [it, inserted] = tree_.nodes.insert_or_assign(id, std::move(node));
  (void)it;
  if (inserted) order_.push_back(id);
}

void TreeBuilder::set_focus(std::optional<Id> id) {
  if (enabled_) tree_.focus = id;
}

void TreeBuilder::widget_event(EventKind kind, Id id, WidgetInfo info) {
  if (!enabled_) return;
  events_.push_back({kind, id, std::move(info)});
}

std::vector<OutputEvent> TreeBuilder::take_events() { return std::exchange(events_, {}); }

std::optional<Tree> TreeBuilder::take_tree() {
  if (!enabled_) return std::nullopt;
  Tree t = std::exchange(tree_, Tree{});
  if (!t.nodes.contains(t.root)) {
    NodeInfo window;
    window.role = Role::Window;
    t.nodes[t.root] = window;
  }
  for (Id id : order_) {
    if (id == t.root) continue;
    const NodeInfo& n = t.nodes.at(id);
    // A parent that is not in this frame's tree leaves the node under the root.
    Id parent = n.parent && t.nodes.contains(*n.parent) && *n.parent != id ? *n.parent : t.root;
    t.children[parent].push_back(id);
  }
  order_.clear();
  tree_.root = t.root;
  enabled_ = false;
  return t;
}

}  // namespace platform::gui::a11y
