#include "zadazi/iq/receipt_items.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zadazi/binary/jid.h"

namespace zadazi::iq {
namespace {

using binary::Node;
using binary::NodeValue;

Node item(std::string_view tag, std::initializer_list<std::pair<std::string_view, std::string_view>> attrs) {
  Node n(tag);
  for (const auto& [k, v] : attrs) n.attrs.insert_str(k, v);
  return n;
}

std::vector<std::string> collect(const Node& list, std::string_view attr) {
  std::vector<std::string> out;
  for (const auto& id : receipt_item_ids(list, attr)) out.push_back(id.str());
  return out;
}

TEST(ReceiptItemIdsTest, YieldsOnlyItemsWithTheAttributeInOrder) {
  Node list("list");
  std::vector<Node> children;
  children.push_back(item("item", {{"id", "A1"}}));
  children.push_back(item("item", {{"server_id", "77"}}));
  children.push_back(item("other", {{"id", "X"}}));
  children.push_back(item("Item", {{"id", "Y"}}));
  children.push_back(item("item", {{"id", "B2"}, {"server_id", "78"}}));
  Node with_jid("item");
  with_jid.attrs.insert("id", NodeValue::jid(*binary::parse_jid("123@s.whatsapp.net")));
  children.push_back(std::move(with_jid));
  children.push_back(item("item", {}));
  list.content = std::move(children);

  EXPECT_EQ(collect(list, "id"), (std::vector<std::string>{"A1", "B2", "123@s.whatsapp.net"}));
  EXPECT_EQ(collect(list, "server_id"), (std::vector<std::string>{"77", "78"}));
  EXPECT_TRUE(collect(list, "t").empty());
}

TEST(ReceiptItemIdsTest, ListsWithoutChildrenYieldNothing) {
  Node empty("list");
  EXPECT_TRUE(collect(empty, "id").empty());
  Node text("list");
  text.content = base::SmallString("item");
  EXPECT_TRUE(collect(text, "id").empty());
  Node only_skipped("list");
  only_skipped.content = std::vector<Node>{item("item", {}), item("x", {{"id", "1"}})};
  EXPECT_TRUE(collect(only_skipped, "id").empty());
}

}  // namespace
}  // namespace zadazi::iq
