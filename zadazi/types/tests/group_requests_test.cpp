#include "zadazi/types/group_requests.h"

#include <gtest/gtest.h>

#include <vector>

namespace zadazi::types {
namespace {

using binary::Jid;
using binary::JidServer;

TEST(GroupRequests, RecordsOwnTheirGroupCopy) {
  auto group = std::make_unique<Jid>("123-456", JidServer::Group, 1, 2, 3);
  const auto text = GroupTextRequest::create(*group, base::SmallString("New subject"));
  const auto flag = GroupFlagRequest::set(*group);
  const auto eph = GroupEphemeralRequest::enable(*group, 86400);
  const std::vector<Jid> people = {Jid("1", JidServer::Pn), Jid("2", JidServer::Lid)};
  const auto add = AddParticipantsRequest::create(*group, people);
  group->user = std::string_view("changed");
  group.reset();
  for (const Jid* g : {&text.group, &flag.group, &eph.group, &add.group}) {
    EXPECT_EQ(g->user.view(), "123-456");
    EXPECT_EQ(g->agent, 1);
    EXPECT_EQ(g->device, 2);
    EXPECT_EQ(g->integrator, 3);
  }
  EXPECT_EQ(text.text.view(), "New subject");
}

TEST(GroupRequests, Constructors) {
  const Jid group("123-456", JidServer::Group);
  EXPECT_TRUE(GroupFlagRequest::set(group).enabled);
  EXPECT_FALSE(GroupFlagRequest::clear(group).enabled);
  EXPECT_EQ(GroupEphemeralRequest::enable(group, 0), GroupEphemeralRequest::disable(group));
  const auto eph = GroupEphemeralRequest::enable(group, 604800);
  EXPECT_EQ(eph.expiration, 604800u);
  EXPECT_FALSE(eph.trigger.has_value());
  EXPECT_FALSE(GroupEphemeralRequest::disable(group).trigger.has_value());

  EXPECT_TRUE(AddParticipantsRequest::create(group, {}).entries.empty());
  const std::vector<Jid> people = {Jid("2", JidServer::Lid), Jid("1", JidServer::Pn)};
  const auto add = AddParticipantsRequest::create(group, people);
  ASSERT_EQ(add.entries.size(), 2u);
  for (std::size_t i = 0; i < people.size(); ++i) {
    EXPECT_EQ(add.entries[i].participant, people[i]);
    EXPECT_FALSE(add.entries[i].privacy_token.has_value());
    EXPECT_FALSE(add.entries[i].phone_number.has_value());
  }
}

}  // namespace
}  // namespace zadazi::types
