// Group requests, the metadata reader and the notification reader: the exact request stanzas, the
// reader's strict and lenient fields with their messages, and a notification read into its actions.
#include "zadazi/iq/groups.h"

#include <gtest/gtest.h>

#include "zadazi/binary/node_text.h"
#include "zadazi/iq/group_notification.h"

namespace zadazi::iq {
namespace {

using binary::Jid;
using binary::JidServer;
using binary::Node;
using binary::NodeBuilder;

std::string iq_text(const InfoQuery& q) {
  std::string out = fmt::format("{} {} ", info_query_type_name(q.query_type), q.to.to_string());
  for (const Node& c : std::get<std::vector<Node>>(q.content)) out += binary::fmt_compact(c);
  return out;
}

TEST(GroupRequests, EachBuilderWritesItsExactStanza) {
  const Jid g("120363001", JidServer::Group);
  const std::vector<AddParticipant> adds{
      {Jid("1", JidServer::Pn), Jid("1", JidServer::Pn), std::nullopt},
      {Jid("9", JidServer::Lid), Jid("2", JidServer::Pn), std::vector<std::uint8_t>{0x0A, 0xFF}}};
  const std::vector<Jid> members{Jid("3", JidServer::Pn)};
  GroupCreateOptions community{.subject = "C",
                               .participants = {},
                               .member_link_mode = {},
                               .member_add_mode = false,
                               .ephemeral_expiration = 0u,
                               .membership_approval_mode = {},
                               .linked_parent = {},
                               .is_parent = true,
                               .closed = false,
                               .allow_non_admin_sub_group_creation = true,
                               .create_general_chat = false,
                               .hidden_group = true,
                               .description = "d"};
  struct Row {
    InfoQuery query;
    std::string expected;
  };
  const Row rows[] = {
      {build_group_info_request(g, "ph"), "get 120363001@g.us <query request=\"interactive\" phash=\"ph\"/>"},
      {build_invite_code_info_request("AbC"), "get g.us <invite code=\"AbC\"/>"},
      {build_join_by_invite_code_request("AbC"), "set g.us <invite code=\"AbC\"/>"},
      {build_invite_link_request(g, false), "get 120363001@g.us <invite/>"},
      {build_invite_link_request(g, true), "set 120363001@g.us <invite/>"},
      {build_leave_group_request(g), "set g.us <leave><group id=\"120363001@g.us\"/></leave>"},
      {build_member_add_mode_request(g, true), "set 120363001@g.us <member_add_mode>all_member_add</member_add_mode>"},
      {build_locked_request(g, false), "set 120363001@g.us <unlocked/>"},
      {build_announcement_request(g, true), "set 120363001@g.us <announcement/>"},
      {build_ephemeral_request(g, 0, 5u), "set 120363001@g.us <not_ephemeral/>"},
      {build_ephemeral_request(g, 90, 21u), "set 120363001@g.us <ephemeral expiration=\"90\"/>"},
      {build_ephemeral_request(g, 90, 3u), "set 120363001@g.us <ephemeral expiration=\"90\" trigger=\"3\"/>"},
      {build_membership_approval_mode_request(g, false),
       "set 120363001@g.us <membership_approval_mode><group_join state=\"off\"/></membership_approval_mode>"},
      {build_set_subject_request(g, "New"), "set 120363001@g.us <subject>New</subject>"},
      {build_set_description_request(g, "ID1", "ID0", std::nullopt),
       "set 120363001@g.us <description id=\"ID1\" delete=\"true\" prev=\"ID0\"/>"},
      {build_set_description_request(g, "ID1", std::nullopt, "text"),
       "set 120363001@g.us <description id=\"ID1\"><body>text</body></description>"},
      {build_add_participants_request(g, adds),
       "set 120363001@g.us <add><participant jid=\"1@s.whatsapp.net\"/><participant jid=\"9@lid\" "
       "phone_number=\"2@s.whatsapp.net\"><privacy>0aff</privacy></participant></add>"},
      {build_participant_change_iq(g, "promote", members, false),
       "set 120363001@g.us <promote><participant jid=\"3@s.whatsapp.net\"/></promote>"},
      {InfoQuery::create("w:g2", group_server_address(), std::vector<Node>{build_group_create_node(community, 31)}),
       "set g.us <create subject=\"C\"><member_add_mode>admin_add</member_add_mode><ephemeral expiration=\"0\"/>"
       "<parent/><allow_non_admin_sub_group_creation/><hidden_group/><description id=\"0000001F\"><body>d</body>"
       "</description></create>"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.query.namespace_, "w:g2");
    EXPECT_EQ(iq_text(row.query), row.expected);
  }
}

Node group_with(std::vector<std::pair<std::string, std::string>> attrs, std::vector<Node> children = {}) {
  attrs.insert(attrs.begin(), {"id", "120363001"});
  return NodeBuilder("group").attrs(std::move(attrs)).children(std::move(children)).build();
}

Node participant(std::string jid, std::vector<std::pair<std::string, std::string>> attrs = {}) {
  attrs.insert(attrs.begin(), {"jid", std::move(jid)});
  return NodeBuilder("participant").attrs(std::move(attrs)).build();
}

TEST(GroupMetadata, StrictFieldsFailWithTheirMessages) {
  const auto child = [](std::string tag, std::vector<std::pair<std::string, std::string>> attrs = {}) {
    return NodeBuilder(tag).attrs(std::move(attrs)).build();
  };
  struct Row {
    Node element;
    std::string message;
  };
  const Row rows[] = {
      {NodeBuilder("newsletter").build(), "expected <group> or <community>, got <newsletter>"},
      {NodeBuilder("group").build(), "missing required attribute id"},
      {group_with({{"addressing_mode", "LID"}}), "unknown AddressingMode: LID"},
      {group_with({{"size", "20000"}}), "'size' attribute exceeds 19999: 20000"},
      {group_with({{"size", "-1"}}), "invalid 'size' attribute '-1': invalid digit found in string"},
      {group_with({}, {participant("1@s.whatsapp.net"), NodeBuilder("participant").build()}),
       "participant missing required 'jid' attribute"},
      {group_with({}, {child("ephemeral", {{"expiration", "2147483648"}})}),
       "'expiration' attribute exceeds 2147483647: 2147483648"},
      {group_with({}, {child("ephemeral", {{"trigger", "21"}})}), "'trigger' attribute exceeds 20: 21"},
      {group_with({}, {child("appeal_status")}), "appeal_status missing required 'type' attribute"},
      {group_with({}, {child("appeal_status", {{"type", "pending"}})}), "invalid appeal status 'pending'"},
      {group_with({}, {child("appeal_update_time")}), "appeal_update_time missing required 'value' attribute"},
      {group_with({}, {child("evolution_version", {{"value", "101"}})}), "'value' attribute exceeds 100: 101"},
      {group_with({}, {child("limit_sharing_enabled", {{"trigger", "30"}})}), "'trigger' attribute exceeds 20: 30"},
  };
  for (const Row& row : rows) {
    auto parsed = parse_group_metadata(row.element);
    ASSERT_FALSE(parsed.has_value()) << row.message;
    EXPECT_EQ(parsed.error().message(), row.message);
  }
}

TEST(GroupMetadata, ReadsTheRecordAndToleratesWhatItMay) {
  const Node element = group_with(
      {{"subject", "Weekend"},
       {"creator", "not a jid"},
       {"creation", "12a"},
       {"size", "19999"},
       {"addressing_mode", "lid"}},
      {participant("9@lid", {{"phone_number", "1@s.whatsapp.net"}, {"type", "owner"}}),
       participant("2@s.whatsapp.net", {{"type", "superadmin"}, {"addressable", "false"}}),
       NodeBuilder("member_add_mode").text_content("everyone").build(),
       NodeBuilder("member_link_mode").text_content("all_member_link").build(),
       NodeBuilder("ephemeral").attr_str_core("expiration", "90").build(),
       NodeBuilder("membership_approval_mode")
           .children({NodeBuilder("group_join").attr_str_core("state", "on").build()})
           .build(),
       NodeBuilder("description")
           .attrs({{"id", "D1"}, {"t", "x"}})
           .children({NodeBuilder("body").text_content("about").build()})
           .build(),
       NodeBuilder("evolution_version").attr_str_core("value", "100").build(), NodeBuilder("locked").build()});
  auto g = parse_group_metadata(element);
  ASSERT_TRUE(g.has_value()) << g.error().message();
  EXPECT_EQ(g->id, Jid("120363001", JidServer::Group));
  EXPECT_EQ(g->subject, "Weekend");
  EXPECT_FALSE(g->creator);
  EXPECT_FALSE(g->creation);
  EXPECT_EQ(g->size, 19999u);
  EXPECT_EQ(g->addressing_mode, AddressingMode::Lid);
  ASSERT_EQ(g->participants.size(), 2u);
  EXPECT_EQ(g->participants[0].participant_type, ParticipantType::Member);
  EXPECT_EQ(g->participants[0].phone_number, Jid("1", JidServer::Pn));
  EXPECT_EQ(g->participants[0].extra, nullptr);
  EXPECT_TRUE(g->participants[0].extras().addressable);
  ASSERT_NE(g->participants[1].extra, nullptr);
  EXPECT_FALSE(g->participants[1].extras().addressable);
  EXPECT_FALSE(g->member_add_mode);
  EXPECT_EQ(g->member_link_mode, MemberLinkMode::AllMemberLink);
  EXPECT_EQ(g->ephemeral, (EphemeralSetting{90u, std::nullopt}));
  EXPECT_TRUE(g->membership_approval_mode);
  EXPECT_EQ(g->description, "about");
  EXPECT_EQ(g->description_id, "D1");
  EXPECT_FALSE(g->description_t);
  EXPECT_EQ(g->evolution_version, 100u);
  EXPECT_TRUE(g->locked);
  // The same id as a full address, and a community element, read alike.
  auto full = parse_group_metadata(NodeBuilder("community").attr_str_core("id", "120363001@g.us").build());
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->id, g->id);
  EXPECT_FALSE(parse_group_metadata(NodeBuilder("group").attr_str_core("id", "a@b@c").build()).has_value());
}

TEST(GroupMetadata, AHugeParticipantListIsRefusedAtTheBound) {
  std::vector<Node> children;
  children.reserve(kMaxGroupParticipants + 5);
  for (std::uint32_t i = 0; i < kMaxGroupParticipants + 5; ++i)
    children.push_back(participant(fmt::format("{}@lid", i)));
  // One more participant after the bound would fail to read: the bound is met first.
  children.push_back(NodeBuilder("participant").build());
  auto parsed = parse_group_metadata(group_with({}, std::move(children)));
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message(), "group-info participant count exceeds 19999: 20000");
}

TEST(GroupReplies, ReadersOfTheDataCarryingReplies) {
  const auto iq = [](std::vector<Node> children) {
    return NodeBuilder("iq").attr_str_core("type", "result").children(std::move(children)).build();
  };
  const Node both = iq({NodeBuilder("community").attr_str_core("id", "2").build(), group_with({})});
  auto info = parse_group_info_response(both);
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->id, Jid("120363001", JidServer::Group));
  auto none = parse_group_info_response(iq({}));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_EQ(parse_invite_code_info_response(iq({})).error().message(), "missing group or community invite result");

  auto link = parse_invite_link_response(iq({NodeBuilder("invite").attr_str_core("code", "XyZ").build()}));
  EXPECT_EQ(link.value_or(""), std::string(kGroupInviteLinkPrefix) + "XyZ");
  EXPECT_EQ(parse_invite_link_response(iq({NodeBuilder("invite").build()})).error().message(),
            "missing required attribute code");

  auto join =
      parse_join_group_response(iq({NodeBuilder("membership_approval_request").attr_str_core("jid", "5@g.us").build(),
                                    NodeBuilder("group").attr_str_core("jid", "6@g.us").build()}));
  ASSERT_TRUE(join.has_value());
  EXPECT_EQ(*join, (JoinGroupResult{JoinGroupResult::Kind::Joined, Jid("6", JidServer::Group)}));

  const Node promote =
      iq({NodeBuilder("promote").children({participant("3@s.whatsapp.net", {{"error", "403"}})}).build()});
  auto changes = parse_participant_change_response(promote, "promote");
  ASSERT_TRUE(changes.has_value());
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ((*changes)[0].error, "403");
  EXPECT_EQ(parse_participant_change_response(promote, "add").error().message(), "<add> child not found");
  const Node bad_add = iq(
      {NodeBuilder("add")
           .children({NodeBuilder("participant")
                          .attr_str_core("jid", "3@s.whatsapp.net")
                          .children({NodeBuilder("add_request").attrs({{"code", "c"}, {"expiration", "abc"}}).build()})
                          .build()})
           .build()});
  EXPECT_EQ(parse_participant_change_response(bad_add, "add").error().message(),
            "<add_request> 'expiration' is not a u64: invalid digit found in string");
}

TEST(GroupNotifications, AGp2NotificationIsReadIntoItsActions) {
  const Node stanza =
      NodeBuilder("notification")
          .attrs({{"from", "120363001@g.us"},
                  {"type", "w:gp2"},
                  {"id", "n1"},
                  {"participant", "9@lid"},
                  {"t", "1700"},
                  {"addressing_mode", "lid"}})
          .children(
              {NodeBuilder("add")
                   .attr_str_core("reason", "invite")
                   .children({participant("4@lid", {{"type", "admin"}, {"participant_username", "neo"}}),
                              participant("not-a-jid"), participant("5@lid", {{"type", "member"}})})
                   .build(),
               NodeBuilder("subject").attrs({{"s_o", "9@lid"}, {"s_t", "17"}}).build(),
               NodeBuilder("description")
                   .attr_str_core("id", "D2")
                   .children({Node("delete"), NodeBuilder("body").text_content("x").build()})
                   .build(),
               NodeBuilder("not_ephemeral").build(),
               NodeBuilder("ephemeral").attr_str_core("expiration", "4294967296").build(),
               NodeBuilder("membership_approval_mode").children({Node("group_join")}).build(),
               Node("missing_participant_identification"), Node("missing_participant_identification"),
               NodeBuilder("created_membership_requests")
                   .attr_str_core("request_method", "non_admin_add")
                   .children(
                       {NodeBuilder("requested_user").attrs({{"jid", "7@lid"}, {"participant_username", "x"}}).build()})
                   .build(),
               NodeBuilder("Ephemeral").build()})
          .build();
  auto n = parse_group_notification(stanza);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->from, Jid("120363001", JidServer::Group));
  EXPECT_EQ(n->participant, Jid("9", JidServer::Lid));
  EXPECT_EQ(n->timestamp, 1700u);
  EXPECT_TRUE(n->lid_addressing);
  EXPECT_TRUE(n->missing_participant_identification);
  using K = GroupNotificationAction::Kind;
  ASSERT_EQ(n->actions.size(), 8u);
  const auto& add = n->actions[0];
  EXPECT_EQ(add.kind, K::Add);
  EXPECT_EQ(add.reason, "invite");
  ASSERT_EQ(add.participants.size(), 2u);
  EXPECT_EQ(add.participants[0].participant_type, GroupParticipantType::Admin);
  EXPECT_EQ(add.participants[0].username, "neo");
  EXPECT_EQ(add.participants[1].participant_type, GroupParticipantType::Participant);
  EXPECT_EQ(n->actions[1].kind, K::Subject);
  EXPECT_EQ(n->actions[1].text, "");
  EXPECT_EQ(n->actions[1].subject_time, 17u);
  EXPECT_EQ(n->actions[2].kind, K::Description);
  EXPECT_FALSE(n->actions[2].body);
  EXPECT_EQ(n->actions[3].kind, K::Ephemeral);
  EXPECT_EQ(n->actions[3].expiration, 0u);
  EXPECT_FALSE(n->actions[3].trigger);
  EXPECT_EQ(n->actions[4].expiration, 0u);
  EXPECT_EQ(n->actions[5].kind, K::MembershipApprovalMode);
  EXPECT_FALSE(n->actions[5].enabled);
  EXPECT_EQ(n->actions[6].request_method, MembershipRequestMethod::NonAdminAdd);
  ASSERT_EQ(n->actions[6].requesters.size(), 1u);
  EXPECT_FALSE(n->actions[6].requesters[0].username);
  EXPECT_EQ(n->actions[7].kind, K::Unknown);
  EXPECT_EQ(n->actions[7].tag, "Ephemeral");

  EXPECT_FALSE(parse_group_notification(NodeBuilder("notification").children({Node("add")}).build()));
  EXPECT_EQ(parse_group_participant_type("owner").error().message(), "unknown GroupParticipantType: owner");
  EXPECT_EQ(GroupNotificationAction::from_tag("created_sub_group_suggestions"), K::Unknown);
  EXPECT_EQ(DirtyType::from_text(""), (DirtyType{DirtyType::Kind::Other, ""}));
}

}  // namespace
}  // namespace zadazi::iq
