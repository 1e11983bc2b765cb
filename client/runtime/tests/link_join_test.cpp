#include "orvalis/runtime_impl/link_join.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zadazi/binary/node.h"

namespace orvalis::runtime_impl {
namespace {

TEST(LinkJoinAck, TheAdmittedIdentityFromEitherChild) {
  struct Row {
    std::optional<std::string_view> waiting_room, group_info;
    std::string result;  // the identity, or the failure's message
    bool ok;
  };
  const Row rows[] = {
      {"call-x", std::nullopt, "call-x", true},
      {std::nullopt, "call-x", "call-x", true},
      {"call-x", "call-x", "call-x", true},
      {"call-x", "call-y", "waiting-room and admitted group identities differ", false},
      {std::nullopt, std::nullopt, "<link_join> ack has neither waiting_room nor group_info", false},
  };
  for (const Row& row : rows) {
    auto got = admitted_link_identity(row.waiting_room, row.group_info);
    ASSERT_EQ(got.has_value(), row.ok) << row.result;
    EXPECT_EQ(got ? *got : got.error().message(), row.result);
  }
}

zadazi::binary::Node ack_node(std::vector<std::pair<std::string, std::string>> attrs,
                              std::optional<std::string> room_id, std::optional<std::string> group_id,
                              std::string tag = "ack") {
  std::vector<zadazi::binary::Node> children;
  if (room_id) children.push_back(zadazi::binary::NodeBuilder("waiting_room").attrs({{"call-id", *room_id}}).build());
  if (group_id) children.push_back(zadazi::binary::NodeBuilder("group_info").attrs({{"call-id", *group_id}}).build());
  zadazi::binary::NodeBuilder b(tag);
  b.attrs(std::move(attrs));
  if (!children.empty()) b.children(std::move(children));
  return b.build();
}

TEST(LinkJoinAck, TheCallIdOfAnAcknowledgementNode) {
  using Attrs = std::vector<std::pair<std::string, std::string>>;
  const Attrs join = {{"id", "J1"}, {"class", "call"}, {"type", "link_join"}};
  struct Row {
    Attrs attrs;
    std::optional<std::string> room, group;
    std::string tag;
    std::string result;  // the call id, or the failure's message
    bool ok;
  };
  const Row rows[] = {
      {join, "C1", std::nullopt, "ack", "C1", true},
      {join, std::nullopt, "C2", "ack", "C2", true},
      {join, "C3", "C3", "ack", "C3", true},
      {join, "C3", "C4", "ack", "waiting-room and admitted group identities differ", false},
      {join, std::nullopt, std::nullopt, "ack", "<link_join> ack has neither waiting_room nor group_info", false},
      {join, "", std::nullopt, "ack", "missing group-call string attribute", false},
      {join, "C5", "", "ack", "missing group-call string attribute", false},
      {{{"class", "call"}, {"type", "offer"}}, "C1", std::nullopt, "ack", "unexpected link_join ack envelope", false},
      {{{"class", "message"}, {"type", "link_join"}}, "C1", std::nullopt, "ack", "unexpected link_join ack envelope",
       false},
      {{{"type", "link_join"}}, "C1", std::nullopt, "ack", "unexpected link_join ack envelope", false},
      {join, "C1", std::nullopt, "iq", "unexpected link_join ack envelope", false},
      // Every non-empty error is a rejection, "0" included; an empty one is none.
      {{{"class", "call"}, {"type", "link_join"}, {"error", "0"}}, "C1", std::nullopt, "ack",
       "link_join rejected with error 0", false},
      {{{"class", "call"}, {"type", "link_join"}, {"error", ""}}, "C1", std::nullopt, "ack", "C1", true},
  };
  for (const Row& row : rows) {
    auto got = link_join_ack_call_id(ack_node(row.attrs, row.room, row.group, row.tag));
    ASSERT_EQ(got.has_value(), row.ok) << row.result;
    EXPECT_EQ(got ? *got : got.error().message(), row.result);
  }
}

struct Fixture {
  LinkJoinState<int> state;
  Fixture() {
    state.hash_k0 = 7;
    state.hash_k1 = 11;
    state.retained = {{"X", {1, 2}}, {"Y", {3}}, {"Z", {4, 5, 6}}};
    state.known_call_hashes = {state.hash("Y"), state.hash("X"), state.hash("Z"), state.hash("X")};
    state.users = 1;
  }
};

TEST(LinkJoinAck, AnAdmittedCallDropsWhatOtherCallsRetained) {
  Fixture f;
  note_link_join_ack(f.state, admitted_link_identity("X", std::nullopt));
  EXPECT_EQ(f.state.admitted, "X");
  ASSERT_EQ(f.state.retained.size(), 1u);
  EXPECT_EQ(f.state.retained.at("X"), (std::vector<int>{1, 2}));
  EXPECT_EQ(f.state.known_call_hashes, (std::vector<std::uint64_t>{f.state.hash("X"), f.state.hash("X")}));

  note_link_join_ack(f.state, admitted_link_identity(std::nullopt, "Q"));
  EXPECT_EQ(f.state.admitted, "Q") << "a later admission replaces the earlier one";
  EXPECT_TRUE(f.state.retained.empty());
  EXPECT_TRUE(f.state.known_call_hashes.empty());
}

TEST(LinkJoinAck, NothingChangesForAFailedReadOrWithoutUsers) {
  Fixture failed;
  note_link_join_ack(failed.state, admitted_link_identity(std::nullopt, std::nullopt));
  EXPECT_FALSE(failed.state.admitted.has_value());
  EXPECT_EQ(failed.state.retained.size(), 3u);
  EXPECT_EQ(failed.state.known_call_hashes.size(), 4u);

  Fixture idle;
  idle.state.users = 0;
  note_link_join_ack(idle.state, admitted_link_identity("X", "X"));
  EXPECT_FALSE(idle.state.admitted.has_value());
  EXPECT_EQ(idle.state.retained.size(), 3u);
  EXPECT_EQ(idle.state.known_call_hashes.size(), 4u);
}

TEST(LinkJoinAck, EachStateHashesUnderItsOwnKeys) {
  LinkJoinState<int> a;
  LinkJoinState<int> b;
  // 128 random bits each: equal keys would mean they were not drawn.
  EXPECT_FALSE(a.hash_k0 == b.hash_k0 && a.hash_k1 == b.hash_k1);
  EXPECT_FALSE(a.hash_k0 == 0 && a.hash_k1 == 0);
  EXPECT_NE(a.hash("X"), b.hash("X"));
  EXPECT_EQ(a.hash("X"), a.hash("X"));
  EXPECT_EQ(a.hash("X"), zadazi::base::redaction_hash_keyed(a.hash_k0, a.hash_k1, "X"));
}

}  // namespace
}  // namespace orvalis::runtime_impl
