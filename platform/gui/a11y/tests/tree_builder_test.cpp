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

TEST(TreeBuilder, TreeNestsUnderParentsAndDumpsJson) {
  TreeBuilder b;
  b.begin_frame(true, Id::make("root"));
  NodeInfo list = node(Role::List, "Chats");
  b.set_node(Id::make("list"), list);
  for (uint32_t i = 1; i <= 2; ++i) {
    NodeInfo item = node(Role::ListItem, "Chat \"" + std::to_string(i) + "\"\n");
    item.parent = Id::make("list");
    item.position_in_set = i;
    item.size_of_set = 2;
    item.custom_actions = {{"Archive"}};
    b.set_node(Id::make("item", i), item);
  }
  NodeInfo orphan = node(Role::Button, "Send", Live::Assertive);
  orphan.parent = Id::make("not in this frame");
  b.set_node(Id::make("send"), orphan);
  b.set_focus(Id::make("send"));
  auto tree = b.take_tree();
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->children_of(Id::make("list")).size(), 2u);
  EXPECT_EQ(tree->children_of(Id::make("root")), (std::vector<Id>{Id::make("list"), Id::make("send")}))
      << "an unknown parent puts the node under the root";
  std::string json = tree->to_json();
  EXPECT_NE(json.find("\"role\":\"window\""), std::string::npos);
  EXPECT_NE(
      json.find("\"label\":\"Chat \\\"1\\\"\\n\",\"position_in_set\":1,\"size_of_set\":2,\"actions\":[\"Archive\"]"),
      std::string::npos)
      << json;
  EXPECT_NE(json.find("\"live\":\"assertive\",\"focused\":true"), std::string::npos) << json;
  EXPECT_FALSE(b.take_tree().has_value()) << "one tree per frame";
}

}  // namespace
}  // namespace platform::gui::a11y
