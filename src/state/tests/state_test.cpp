#include <gtest/gtest.h>

#include "velmora/state/nav.h"
#include "velmora/state/new_group.h"

namespace velmora::state {
namespace {

NavEntry chat(std::string id) { return {1, std::move(id)}; }

TEST(NavHistory, VisitsBackAndForward) {
  NavHistory h;
  h.visit(chat("a"));
  EXPECT_TRUE(h.back_entries().empty());
  h.visit(chat("a"));
  EXPECT_TRUE(h.back_entries().empty());
  h.visit(chat("b"));
  h.visit(chat("c"));
  EXPECT_EQ(h.back(), chat("b"));
  EXPECT_EQ(h.back(), chat("a"));
  EXPECT_EQ(h.back(), std::nullopt);
  EXPECT_EQ(h.current(), chat("a"));
  EXPECT_EQ(h.forward(), chat("b"));
  EXPECT_EQ(h.back(), chat("a"));
  h.visit(NavEntry{2, std::nullopt});
  EXPECT_TRUE(h.forward_entries().empty());
  EXPECT_EQ(h.forward(), std::nullopt);
  // The same page without a chat is the same view; with a chat it is another.
  h.visit(NavEntry{2, std::nullopt});
  EXPECT_EQ(h.back_entries().size(), 1u);
}

TEST(NavHistory, BackKeepsTheMostRecent64) {
  NavHistory h;
  for (int i = 0; i < 70; ++i) h.visit(chat(std::to_string(i)));
  ASSERT_EQ(h.back_entries().size(), 64u);
  EXPECT_EQ(h.back_entries().front(), chat("5"));
  EXPECT_EQ(h.back_entries().back(), chat("68"));
}

TEST(NavHistory, ForgettingAChatDropsEveryEntryOfIt) {
  NavHistory h;
  for (auto id : {"a", "b", "a", "c"}) h.visit(chat(id));
  (void)h.back();  // current a, forward [c]
  h.forget_chat("a");
  EXPECT_EQ(h.current(), std::nullopt);
  EXPECT_EQ(h.back_entries(), std::vector<NavEntry>{chat("b")});
  EXPECT_EQ(h.forward_entries(), std::vector<NavEntry>{chat("c")});
  h.visit(chat("d"));
  EXPECT_EQ(h.back_entries(), std::vector<NavEntry>{chat("b")});
  h.clear();
  EXPECT_EQ(h.current(), std::nullopt);
  EXPECT_TRUE(h.back_entries().empty() && h.forward_entries().empty());
}

TEST(NewGroupForm, TogglingFollowsTheFormsKind) {
  NewGroupForm fresh;
  EXPECT_FALSE(fresh.toggle_member("a"));
  EXPECT_TRUE(fresh.toggle_member("a"));  // the only one removed: discard
  NewGroupForm two{{"a", "b"}, {}, {}, false};
  EXPECT_FALSE(two.toggle_member("a"));
  EXPECT_EQ(two.members, std::vector<std::string>{"b"});
  NewGroupForm adding{{"a"}, {"m"}, "g@g.us", false};
  EXPECT_FALSE(adding.toggle_member("a"));
  EXPECT_TRUE(adding.members.empty());
  EXPECT_FALSE(adding.toggle_member("m"));
  EXPECT_FALSE(adding.contains("m"));
  NewGroupForm busy{{"a"}, {}, {}, true};
  EXPECT_FALSE(busy.toggle_member("a"));
  EXPECT_FALSE(busy.toggle_member("b"));
  EXPECT_EQ(busy.members, std::vector<std::string>{"a"});
  NewGroupForm order{{"a", "b"}, {}, {}, false};
  EXPECT_FALSE(order.toggle_member("c"));
  EXPECT_FALSE(order.toggle_member("c"));
  EXPECT_EQ(order.members, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(order.toggle_member("a"));
  EXPECT_FALSE(order.toggle_member("a"));
  EXPECT_EQ(order.members, (std::vector<std::string>{"b", "a"}));
}

}  // namespace
}  // namespace velmora::state
