#include <utility>

#include "platform/gui/a11y/a11y.h"

namespace platform::gui::a11y {

void TreeBuilder::begin_frame(bool enabled) {
  enabled_ = enabled;
  nodes_.clear();
  events_.clear();
}

void TreeBuilder::set_node(Id id, NodeInfo node) {
  if (!enabled_) return;
  nodes_[id] = std::move(node);
}

void TreeBuilder::widget_event(EventKind kind, Id id, WidgetInfo info) {
  if (!enabled_) return;
  events_.push_back({kind, id, std::move(info)});
}

std::vector<OutputEvent> TreeBuilder::take_events() { return std::exchange(events_, {}); }

}  // namespace platform::gui::a11y
