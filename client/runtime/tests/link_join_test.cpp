#include "orvalis/runtime_impl/link_join.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace orvalis::runtime_impl
