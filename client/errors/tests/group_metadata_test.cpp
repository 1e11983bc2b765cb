#include "orvalis/errors/group_metadata.h"

#include <gtest/gtest.h>

#include <string>

namespace orvalis::client {
namespace {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;

GroupParticipant participant(std::string user, GroupParticipantRole role, bool with_phone) {
  GroupParticipant p;
  p.jid = Jid(user, JidServer::Lid);
  if (with_phone) p.phone_number = Jid("1555" + user, JidServer::Pn);
  p.role = role;
  return p;
}

GroupInfo full_group() {
  GroupInfo g;
  g.jid = Jid("120363000000000001", JidServer::Group);
  g.subject = std::string(40, 's');  // longer than any inline text buffer
  g.description = "";
  // Reply order, deliberately not sorted by address or role.
  g.participants = {participant("30", GroupParticipantRole::SuperAdmin, true),
                    participant("10", GroupParticipantRole::Member, false),
                    participant("20", GroupParticipantRole::Admin, true)};
  g.participants[1].alternate = Jid("155510", JidServer::Pn);
  g.addressing_mode = zadazi::group_routing::AddressingMode::Lid;
  g.size = 3;
  g.ephemeral_expiration = std::optional<std::uint32_t>(604800);
  g.locked = true;
  g.members_can_share_link = true;
  g.is_community_announce = true;
  g.has_parent = true;
  g.has_capi = true;
  g.member_share_history = MemberShareHistoryMode::AllMembers;
  g.creation_time = -1;
  return g;
}

TEST(GroupMetadata, ConversionCarriesEveryFieldAsItIs) {
  GroupInfo bare;
  bare.jid = Jid("1", JidServer::Group);
  GroupInfo ephemeral_without_expiration = bare;
  ephemeral_without_expiration.ephemeral_expiration = std::optional<std::uint32_t>();
  struct Case {
    const char* name;
    GroupInfo info;
  };
  const Case cases[] = {{"no participants, nothing optional", bare},
                        {"ephemeral element without an expiration", ephemeral_without_expiration},
                        {"every field set", full_group()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GroupMetadata meta = convert_group_info(c.info);
    EXPECT_EQ(static_cast<const GroupFields&>(meta), static_cast<const GroupFields&>(c.info));
  }
  const GroupMetadata none = convert_group_info(bare);
  EXPECT_TRUE(none.participants.empty());
  EXPECT_FALSE(none.subject || none.description || none.size || none.creation_time || none.ephemeral_expiration);
  EXPECT_EQ(none.member_share_history, MemberShareHistoryMode::Unspecified);
  const GroupMetadata quiet = convert_group_info(ephemeral_without_expiration);
  ASSERT_TRUE(quiet.ephemeral_expiration.has_value());
  EXPECT_FALSE(quiet.ephemeral_expiration->has_value());
}

TEST(GroupMetadata, ParticipantsKeepTheAnswersOrderAndProperties) {
  const GroupMetadata meta = convert_group_info(full_group());
  ASSERT_EQ(meta.participants.size(), 3u);
  EXPECT_EQ(meta.participants[0].jid.user.view(), "30");
  EXPECT_EQ(meta.participants[1].jid.user.view(), "10");
  EXPECT_EQ(meta.participants[2].jid.user.view(), "20");
  EXPECT_TRUE(meta.participants[0].is_admin());
  EXPECT_FALSE(meta.participants[1].is_admin());
  EXPECT_TRUE(meta.participants[2].is_admin());
  EXPECT_FALSE(meta.participants[1].phone_number);
  EXPECT_EQ(meta.participants[1].alternate, Jid("155510", JidServer::Pn));
  EXPECT_EQ(meta.subject, std::string(40, 's'));
}

}  // namespace
}  // namespace orvalis::client
