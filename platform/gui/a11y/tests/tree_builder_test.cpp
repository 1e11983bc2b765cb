#include <gtest/gtest.h>

#include "platform/gui/a11y/a11y.h"

namespace platform::gui::a11y {
namespace {

NodeInfo node(Role role, std::string label, Live live = Live::Off) {
  NodeInfo n;
  n.role = role;
  n.label = std::move(label);
  n.live = live;
  return n;
}

TEST(TreeBuilder, RecordsOnlyWhileBuilding) {
  TreeBuilder tree;
  tree.begin_frame(false);
  tree.set_node(Id::make("row"), node(Role::ListItem, "Alice"));
  tree.widget_event(EventKind::Clicked, Id::make("send"), WidgetInfo::labeled(Role::Button, true, "Send"));
  EXPECT_TRUE(tree.nodes().empty());
  EXPECT_TRUE(tree.take_events().empty());

  tree.begin_frame(true);
  tree.set_node(Id::make("row"), node(Role::ListItem, "Alice", Live::Polite));
  tree.widget_event(EventKind::FocusGained, Id::make("send"), WidgetInfo::labeled(Role::Button, true, "Send"));
  ASSERT_EQ(tree.nodes().size(), 1u);
  EXPECT_EQ(tree.nodes().at(Id::make("row")).live, Live::Polite);
  auto events = tree.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].info.label, "Send");
  EXPECT_TRUE(tree.take_events().empty());
  tree.begin_frame(true);
  EXPECT_TRUE(tree.nodes().empty());  // nodes are per frame
}

}  // namespace
}  // namespace platform::gui::a11y
