#include "orvalis/send/send_request.h"

#include <gtest/gtest.h>

#include "message_schema/common.schema.h"
#include "message_schema/control_message.schema.h"
#include "message_schema/message.schema.h"
#include "orvalis/send/e2e_send.h"

namespace orvalis::send::request_test {
namespace {

using message_schema::Message;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::binary::Node;

const Jid kUser("15551234567", JidServer::Pn);
const Jid kGroup("120363000000000001", JidServer::Group);
const Jid kOwnDevice("15551230000", JidServer::Pn, 0, 2);

E2eSendRequest request_to(Jid to, Message m = {}) {
  E2eSendRequest r;
  r.to = std::move(to);
  r.message = std::make_shared<Message>(std::move(m));
  return r;
}

std::string failure(const E2eSendRequest& r) {
  auto v = validate_send_request(r);
  return v ? std::string("<ok>") : v.error().message();
}

TEST(SendValidation, FailuresInTheirOrder) {
  struct Row {
    const char* name;
    std::function<void(E2eSendRequest&)> change;
    std::string expected;
  };
  const std::string history = "group history requires the add-with-history API and its authorized audience";
  const Row rows[] = {
      {"nothing wrong", [](E2eSendRequest&) {}, "<ok>"},
      {"reserved child before everything else",
       [](E2eSendRequest& r) {
         r.extra_children.emplace_back("participants");
         r.message_id = "";
       },
       "extra stanza child <participants> is reserved by the send pipeline"},
      {"identity without peer", [](E2eSendRequest& r) { r.expected_peer_identity.emplace(); },
       "expected identity requires an individual peer send"},
      {"identity with peer to a group",
       [](E2eSendRequest& r) {
         r.to = kGroup;
         r.peer = true;
         r.expected_peer_identity.emplace();
       },
       "expected identity requires an individual peer send"},
      {"identity with peer",
       [](E2eSendRequest& r) {
         r.to = kOwnDevice;
         r.peer = true;
         r.expected_peer_identity.emplace();
       },
       "<ok>"},
      {"empty id", [](E2eSendRequest& r) { r.message_id = ""; }, "message ID must not be empty"},
      {"notice without authorization",
       [](E2eSendRequest& r) {
         Message m;
         m.field102.emplace();
         r.message = std::make_shared<Message>(std::move(m));
       },
       history},
      {"notice with authorization",
       [](E2eSendRequest& r) {
         Message m;
         m.field102.emplace();
         r.message = std::make_shared<Message>(std::move(m));
         r.group_history_authorized = true;
       },
       "<ok>"},
      {"bundle without audience",
       [](E2eSendRequest& r) {
         Message m;
         m.group_history_message.emplace();
         r.message = std::make_shared<Message>(std::move(m));
       },
       history},
      {"bundle nested only",
       [](E2eSendRequest& r) {
         Message inner;
         inner.group_history_message.emplace();
         Message m;
         m.wrapper_40.emplace().message = std::move(inner);
         r.message = std::make_shared<Message>(std::move(m));
         r.group_direct_audience.emplace();
       },
       history},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = request_to(kUser);
    row.change(r);
    EXPECT_EQ(failure(r), row.expected);
  }
}

TEST(SendRouting, TargetsAndRefusals) {
  struct Row {
    const char* name;
    Jid to;
    bool peer;
    bool audience;
    std::optional<SendTarget> target;
    std::string error;
  };
  const Row rows[] = {
      {"direct", kUser, false, false, SendTarget::Direct, ""},
      {"peer", kOwnDevice, true, false, SendTarget::Peer, ""},
      {"peer flag on a group is a group send", kGroup, true, false, SendTarget::Group, ""},
      {"group", kGroup, false, false, SendTarget::Group, ""},
      {"group-direct", kGroup, false, true, SendTarget::GroupDirect, ""},
      {"audience without a group", kUser, false, true, std::nullopt, "group-direct fanout requires a group JID"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = request_to(row.to);
    r.peer = row.peer;
    if (row.audience) r.group_direct_audience.emplace();
    auto routed = route_recipient(r.to, *r.message);
    ASSERT_TRUE(routed);
    auto target = choose_send_target(r, *routed);
    if (row.target) {
      ASSERT_TRUE(target);
      EXPECT_EQ(*target, *row.target);
    } else {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error().message(), row.error);
    }
  }
}

TEST(SendRouting, ChannelsAreRefusedWhateverTheContent) {
  auto routed = route_recipient(Jid("120363999", JidServer::Newsletter), Message{});
  ASSERT_FALSE(routed);
  EXPECT_EQ(routed.error().message(),
            "newsletter JIDs are not valid on the E2E send path; use newsletter().edit_message/revoke_message (pin is "
            "unsupported on channels)");
}

TEST(SendRouting, StatusReactionsGoToTheirAuthor) {
  const std::string refusal =
      "send_message to status@broadcast requires reaction_message.key.participant = status author (user JID). Use "
      "client.status() for posting new statuses.";
  ASSERT_EQ(refusal.size(), 148u);
  const Jid status("status", JidServer::Broadcast);
  struct Row {
    const char* name;
    std::optional<std::string> participant;
    bool reaction;
    std::optional<Jid> author;
  };
  const Row rows[] = {
      {"LID author", std::string("123456789@lid"), true, Jid("123456789", JidServer::Lid)},
      {"phone author", std::string("15551234567@s.whatsapp.net"), true, kUser},
      {"group author", std::string("120363000000000001@g.us"), true, std::nullopt},
      {"unparsable author", std::string("@@"), true, std::nullopt},
      {"no participant", std::nullopt, true, std::nullopt},
      {"no reaction", std::nullopt, false, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Message m;
    if (row.reaction) {
      auto& key = m.reaction_message.emplace().key.emplace();
      key.participant = row.participant;
    } else {
      m.text = "a new status";
    }
    auto routed = route_recipient(status, m);
    if (row.author) {
      ASSERT_TRUE(routed);
      EXPECT_EQ(routed->jid, *row.author);
      EXPECT_TRUE(routed->status_reaction);
    } else {
      ASSERT_FALSE(routed);
      EXPECT_EQ(routed.error().message(), refusal);
    }
  }
  // Another broadcast list is not a status.
  auto other = route_recipient(Jid("1234", JidServer::Broadcast), Message{});
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->status_reaction);
}

TEST(SendRouting, OwnRevokeNamesTheRevokedId) {
  Message m;
  auto& control = m.protocol_message.emplace();
  control.type = message_schema::ControlMessage::REVOKE;
  auto& key = control.key.emplace();
  key.id = "3EB0OLD";
  key.from_me = true;
  EXPECT_EQ(own_revoke_target_id(m), "3EB0OLD");
  key.from_me = false;
  EXPECT_EQ(own_revoke_target_id(m), std::nullopt);
  EXPECT_EQ(own_revoke_target_id(Message{}), std::nullopt);
}

}  // namespace
}  // namespace orvalis::send::request_test

namespace orvalis::send::request_test {
namespace {

TEST(LockLists, CompanionsBringTheirUserSortedAndOnce) {
  const Jid a0("111", JidServer::Pn, 0, 0), a3("111", JidServer::Pn, 0, 3);
  const Jid hosted("222", JidServer::HostedLid, 0, 5), b0("222", JidServer::Lid, 0, 0);
  std::vector<Jid> list{a3, a0};
  extend_with_user_jids_of_devices(list);
  EXPECT_EQ(list, (std::vector<Jid>{a0, a3}));  // device 0 once, before its companion

  std::vector<Jid> hosted_list{hosted};
  extend_with_user_jids_of_devices(hosted_list);
  ASSERT_EQ(hosted_list.size(), 2u);
  EXPECT_NE(std::find(hosted_list.begin(), hosted_list.end(), b0), hosted_list.end());  // a plain LID user

  std::vector<Jid> plain{b0, a0, a0};
  extend_with_user_jids_of_devices(plain);
  EXPECT_EQ(plain.size(), 2u);  // sorted and de-duplicated without any device entry
}

}  // namespace
}  // namespace orvalis::send::request_test
