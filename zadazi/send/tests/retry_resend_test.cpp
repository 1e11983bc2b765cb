// The resend of one cached message to the one device that asked: target rules, checks that run before the
// session moves, the stanza as the device reads it; and who may get a group resend at all.
#include "zadazi/send/retry_resend.h"

#include <gtest/gtest.h>

#include "fanout_fixture.h"
#include "message_schema/device_identity.schema.h"
#include "zadazi/send/fanout_encrypt.h"

namespace zadazi::send {
namespace {

using binary::Jid;
using binary::JidServer;
using testing::Account;
using testing::FakeContext;
using testing::Peer;

TEST(RetryResendTest, TargetRules) {
  const Jid user("222", JidServer::Pn, 0, 1);
  const Jid group("1203", JidServer::Group);
  const Jid status("status", JidServer::Broadcast);
  const Jid list("999", JidServer::Broadcast);
  using K = RetryTarget::Kind;
  using M = RetryAddressingMode;
  struct Row {
    const char* name;
    RetryTarget target;
    Jid device;
    std::optional<std::string_view> error;
  };
  const Row rows[] = {
      {"direct", {K::Direct, user, std::nullopt, {}, M::None}, user, std::nullopt},
      {"device on a group",
       {K::Direct, user, std::nullopt, {}, M::None},
       group,
       "pairwise retry encryption target must be a user device JID"},
      {"participant on a group",
       {K::Participant, group, std::nullopt, group, M::Pn},
       user,
       "participant retry target must be a user device JID"},
      {"group without mode",
       {K::Participant, group, std::nullopt, user, M::None},
       user,
       "group retry requires an addressing mode"},
      {"group lid", {K::Participant, group, std::nullopt, user, M::Lid}, user, std::nullopt},
      {"status as participant",
       {K::Participant, status, std::nullopt, user, M::None},
       user,
       "participant retry destination must be a group or broadcast list"},
      {"list with mode",
       {K::Participant, list, std::nullopt, user, M::Pn},
       user,
       "broadcast retry must not carry a group addressing mode"},
      {"list", {K::Participant, list, std::nullopt, user, M::None}, user, std::nullopt},
      {"participant in a user chat",
       {K::Participant, user, std::nullopt, user, M::Pn},
       user,
       "participant retry destination must be a group or broadcast list"},
      {"direct to a group",
       {K::Direct, group, std::nullopt, {}, M::None},
       user,
       "direct retry destination must be a user JID"},
      {"recipient on a broadcast",
       {K::Direct, user, list, {}, M::None},
       user,
       "direct retry recipient must be a user JID"},
  };
  for (const Row& row : rows) {
    const auto r = validate_retry_target(row.target, row.device);
    ASSERT_EQ(r.has_value(), !row.error.has_value()) << row.name;
    if (row.error) {
      EXPECT_EQ(r.error().message(), *row.error) << row.name;
    }
  }
}

struct RetryWorld {
  Account account{Jid("111", JidServer::Pn, 0, 3)};
  Peer peer{Jid("222", JidServer::Pn, 0, 4), 55};
  FakeContext context;
  runtime::TestRuntime rt;
  message_schema::Message message = testing::text_message("again");

  RetryWorld() {
    context.peers.push_back(&peer);
    auto plan = rt.run(
        establish_fanout_sessions(context, rt, account.stores, std::vector<Jid>{peer.jid}, std::nullopt, nullptr));
    if (!plan || !plan->has_value() || !(*plan)->failed_devices.empty()) std::abort();
  }
  std::expected<binary::Node, base::DynError> resend(RetryResendRequest r, SendingIdentityRole role,
                                                     const message_schema::ADVSignedDeviceIdentity* adv) {
    auto out = rt.run(encrypt_retry_resend(account.stores, role, adv, r));
    if (!out) return std::unexpected(base::make_error("did not finish"));
    return std::move(*out);
  }
  RetryResendRequest request(RetryRoute route, std::uint8_t count) {
    return RetryResendRequest{.message_id = "3EB0R1",
                              .message = message,
                              .chat = Jid("1203", JidServer::Group),
                              .addressee = peer.jid,
                              .device = peer.jid,
                              .route = route,
                              .retry_count = count};
  }
};

TEST(RetryResendTest, RefusedRequestsLeaveTheSessionAlone) {
  RetryWorld w;
  const auto address = session_address_of(w.peer.jid);
  const auto before = *w.account.self.sessions.peek(address);
  struct Row {
    const char* name;
    std::uint8_t count;
    std::string id;
    SendingIdentityRole role;
    std::string_view error;
  };
  const Row rows[] = {
      {"count 0", 0, "x", SendingIdentityRole::One, "retry count 0 must be in 1..5"},
      {"count 5", 5, "x", SendingIdentityRole::One, "retry count 5 must be in 1..5"},
      {"empty id", 1, "", SendingIdentityRole::One, "retry message ID must not be empty"},
      {"unknown role", 1, "x", SendingIdentityRole::Unknown, "unknown sending identity role"},
      {"pkmsg without the account identity", 2, "x", SendingIdentityRole::Companion,
       "pairwise retry pkmsg requires <device-identity> (account is None); refusing before message_encrypt to avoid "
       "advancing the sender chain"},
  };
  for (const Row& row : rows) {
    auto r = w.request(RetryRoute::Group, row.count);
    r.message_id = row.id;
    auto out = w.resend(std::move(r), row.role, nullptr);
    ASSERT_FALSE(out.has_value()) << row.name;
    EXPECT_EQ(out.error().message(), row.error) << row.name;
  }
  const auto after = *w.account.self.sessions.peek(address);
  EXPECT_EQ(after.current->sending_chain->index, before.current->sending_chain->index);
}

TEST(RetryResendTest, GroupResendReadByTheDevice) {
  RetryWorld w;
  message_schema::ADVSignedDeviceIdentity adv;
  adv.details = std::string("details");
  for (const std::uint8_t count : {1, 2, 4}) {
    auto out = w.resend(w.request(RetryRoute::Group, count), SendingIdentityRole::Companion, &adv);
    ASSERT_TRUE(out.has_value()) << out.error().alternate();
    EXPECT_EQ(testing::attr(*out, "to"), "1203@g.us");
    EXPECT_EQ(testing::attr(*out, "participant"), "222:4@s.whatsapp.net");
    EXPECT_EQ(testing::attr(*out, "addressing_mode"), "pn");  // no routing record at hand
    EXPECT_EQ(testing::attr(*out, "id"), "3EB0R1");
    const binary::Node* enc = out->child_by_tag("enc");
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(testing::attr(*enc, "count"), std::to_string(count));
    EXPECT_EQ(testing::attr(*enc, "v"), "2");
    const std::string type = testing::attr(*enc, "type").value_or("");
    // A pre-key message carries the account's identity right after <enc>.
    ASSERT_EQ(type, "pkmsg");
    ASSERT_NE(out->child_by_tag("device-identity"), nullptr);
    auto plain = testing::unpad(*w.peer.decrypt(w.account.own_pn, type, *enc->bytes()));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(message_schema::Message::decode(*plain)->text, "again");
  }
  // A broadcast list never writes an addressing mode; a direct resend names its recipient.
  auto list = w.request(RetryRoute::BroadcastList, 1);
  list.chat = Jid("999", JidServer::Broadcast);
  auto listed = w.resend(std::move(list), SendingIdentityRole::One, nullptr);
  ASSERT_TRUE(listed.has_value()) << listed.error().alternate();
  EXPECT_FALSE(testing::attr(*listed, "addressing_mode").has_value());
  auto direct = w.request(RetryRoute::Direct, 1);
  direct.addressee = Jid("222", JidServer::Pn);
  direct.recipient = Jid("333", JidServer::Pn);
  auto sent = w.resend(std::move(direct), SendingIdentityRole::One, nullptr);
  ASSERT_TRUE(sent.has_value()) << sent.error().alternate();
  EXPECT_EQ(testing::attr(*sent, "to"), "222@s.whatsapp.net");
  EXPECT_EQ(testing::attr(*sent, "recipient"), "333@s.whatsapp.net");
}

TEST(RetryResendTest, StatusRouteDistributesToTheOneDevice) {
  RetryWorld w;
  group_routing::GroupRoutingInfo status_routing;
  const Jid status("status", JidServer::Broadcast);
  const Jid own_lid("9111", JidServer::Lid, 0, 3);
  auto request = w.request(RetryRoute::Status, 1);
  request.chat = status;
  message_schema::ADVSignedDeviceIdentity adv;
  adv.details = std::string("details");
  struct Row {
    const char* name;
    std::optional<Jid> pn;
    std::optional<Jid> lid;
    Jid device;
    std::optional<std::string_view> error;
  };
  const Row rows[] = {
      {"not logged in", std::nullopt, own_lid, w.peer.jid, "client is not logged in"},
      {"no LID", w.account.own_pn, std::nullopt, w.peer.jid, "cannot retransmit status without a device LID"},
      {"this very device", w.account.own_pn, own_lid, Jid("9111", JidServer::Lid, 0, 3),
       "cannot retransmit a status to the sending device itself"},
      {"another device", w.account.own_pn, own_lid, w.peer.jid, std::nullopt},
  };
  for (const Row& row : rows) {
    auto r = request;
    r.device = row.device;
    auto out =
        w.rt.run(encrypt_status_retry(w.rt, w.context, w.account.stores, &adv, row.pn, row.lid, status_routing, r));
    ASSERT_TRUE(out.has_value()) << row.name;
    ASSERT_EQ(out->has_value(), !row.error.has_value()) << row.name << ": " << (*out ? "" : (*out).error().alternate());
    if (row.error) {
      EXPECT_EQ((*out).error().message(), *row.error) << row.name;
      continue;
    }
    const auto entries = testing::to_entries((*out)->node);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(binary::JidEqual{}(entries[0].device, w.peer.jid));
    EXPECT_FALSE(testing::attr((*out)->node, "addressing_mode").has_value());
    EXPECT_FALSE(testing::attr((*out)->node, "phash").has_value());
    EXPECT_NE((*out)->node.child_by_tag("enc"), nullptr);
    EXPECT_NE((*out)->node.child_by_tag("device-identity"), nullptr);  // the copy is a pre-key message
  }
  // The one required device without a bundle: the distribution fails as a whole.
  auto missing = request;
  missing.device = Jid("777", JidServer::Pn, 0, 1);
  auto failed = w.rt.run(encrypt_status_retry(w.rt, w.context, w.account.stores, &adv, w.account.own_pn, own_lid,
                                              status_routing, missing));
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->has_value());
  EXPECT_EQ((*failed).error().message(), "required sender-key distribution failed");
}

// The rule as mended: a LID requester is checked too (through the LID table), not waved through.
TEST(RetryResendTest, GroupRetryOnlyForCurrentParticipants) {
  group_routing::GroupRoutingInfo routing;
  routing.participants = {Jid("222", JidServer::Pn), Jid("8333", JidServer::Lid)};
  routing.replace_lid_pn_map(
      {{base::SmallString("8222"), Jid("222", JidServer::Pn)}, {base::SmallString("8333"), Jid("333", JidServer::Pn)}});
  struct Row {
    const char* name;
    Jid requester;
    bool member;
  };
  const Row rows[] = {
      {"phone-number member", Jid("222", JidServer::Pn, 0, 5), true},
      {"its LID", Jid("8222", JidServer::Lid, 0, 5), true},
      {"LID member", Jid("8333", JidServer::Lid, 0, 1), true},
      {"its phone number", Jid("333", JidServer::Pn, 0, 1), true},
      {"phone-number stranger", Jid("444", JidServer::Pn, 0, 0), false},
      {"LID stranger", Jid("8444", JidServer::Lid, 0, 2), false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(retry_requester_is_participant(&routing, row.requester), row.member) << row.name;
  EXPECT_FALSE(retry_requester_is_participant(nullptr, Jid("222", JidServer::Pn)));
}

}  // namespace
}  // namespace zadazi::send
