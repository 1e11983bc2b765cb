#include "zadazi/types/chat_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace zadazi::types {
namespace {

using binary::Jid;
using binary::JidServer;
using binary::Node;
using binary::NodeBuilder;

Node chatstate(std::vector<std::pair<std::string_view, std::string>> attrs, std::optional<Node> child) {
  NodeBuilder b("chatstate");
  for (auto& [k, v] : attrs) b.attr_string_core(k, v);
  if (child) {
    std::vector<Node> children;
    children.push_back(std::move(*child));
    b.children(std::move(children));
  }
  return b.build();
}

Node composing(std::optional<std::string> media) {
  NodeBuilder b("composing");
  if (media) b.attr_string_core("media", *media);
  return b.build();
}

TEST(ParseChatstate, Outcomes) {
  const Jid alice("111", JidServer::Pn);
  const Jid member("222", JidServer::Lid, 0, 1);
  struct Case {
    const char* name;
    Node node;
    ChatStateParse expected;
  };
  const std::vector<std::pair<std::string_view, std::string>> from = {{"from", "111@s.whatsapp.net"}};
  Case cases[] = {
      {"typing", chatstate(from, composing(std::nullopt)),
       ChatStateStanza{alice, std::nullopt, ChatStateKind::Composing}},
      {"recording", chatstate(from, composing("audio")),
       ChatStateStanza{alice, std::nullopt, ChatStateKind::Recording}},
      {"video is typing", chatstate(from, composing("video")),
       ChatStateStanza{alice, std::nullopt, ChatStateKind::Composing}},
      {"paused", chatstate(from, NodeBuilder("paused").build()),
       ChatStateStanza{alice, std::nullopt, ChatStateKind::Paused}},
      {"no child", chatstate(from, std::nullopt), ChatStateStanza{alice, std::nullopt, ChatStateKind::Paused}},
      {"group member", chatstate({{"from", "123-456@g.us"}, {"participant", "222:1@lid"}}, composing(std::nullopt)),
       ChatStateStanza{Jid("123-456", JidServer::Group), member, ChatStateKind::Composing}},
      {"echo with to", chatstate({{"to", "111@s.whatsapp.net"}}, composing(std::nullopt)), NoSenderWithTo{}},
      {"neither", chatstate({}, composing(std::nullopt)), NoSenderWithoutTo{}},
      {"unreadable from", chatstate({{"from", "bogus"}}, std::nullopt), NoSenderWithoutTo{}},
      {"other tag", NodeBuilder("presence").build(), NotChatState{"presence"}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(parse_chatstate(c.node), c.expected) << c.name;
    EXPECT_EQ(parse_chatstate(c.node.as_node_ref()), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zadazi::types
