// "w:gp2" notifications sent by the stand-in to a logged-in client over a real store file: the cached group
// record is patched, the account's sender key is retired when a removed member may hold it (looked up
// through the member's other address kind), every action is published and the notification acknowledged.
#include "zadazi/iq/group_notification.h"

#include <gtest/gtest.h>

#include "online_fixture.h"
#include "orvalis/client/client_caches.h"
#include "orvalis/client/group_routing.h"
#include "orvalis/core/group_events.h"
#include "velmora_test/chat_server/group_service.h"

namespace orvalis::client::testing {
namespace {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::runtime::Task;

constexpr std::chrono::seconds kLimit{60};
const Jid kGroup("120363000", JidServer::Group);

cs::Node participant(const std::string& user, const std::string& server) {
  return cs::Node("participant", {{"jid", cs::Address{user, server}}});
}
cs::Node notification(const std::string& id, cs::Node::Children actions, bool with_time = true) {
  cs::Node n("notification",
             {{"id", id},
              {"type", std::string("w:gp2")},
              {"from", cs::Address{"120363000", "g.us"}},
              {"participant", cs::Address{"15550000009", "s.whatsapp.net"}}},
             std::move(actions));
  if (with_time) n.set("t", std::string("1700000000"));
  return n;
}

class GroupNotifications : public Online {
 protected:
  void SetUp() override {
    start();
    ASSERT_NE(server, nullptr);
    groups_ = std::make_shared<cs::GroupService>();
    groups_->set({"120363000",
                  true,
                  {{"901", "lid", "15550000001@s.whatsapp.net"},
                   {"902", "lid", "15550000002@s.whatsapp.net"},
                   {"903", "lid", std::nullopt}}});
    groups_->install(*server);
    run_in_background();
    conn_ = server->wait_connection(0, kLimit);
    ASSERT_TRUE(conn_ && conn_->wait_established(kLimit));
    ASSERT_NE(events->wait_for(EventType::Connected, kLimit), nullptr);
    auto cached = await(query_group_info_cached(*client, kGroup, false));
    ASSERT_TRUE(cached.has_value());
  }

  template <class T>
  T await(Task<T> task) {
    auto r = rt->block_on(std::move(task));
    if (!r) ADD_FAILURE() << "the runtime ended first";
    return std::move(r.value());
  }
  // Sends the notification and waits for the client's acknowledgement.
  bool deliver(const cs::Node& n) {
    conn_->send(n);
    return conn_->expect(cs::match("ack", {{"id", *n.attr_text("id")}}), kLimit).has_value();
  }
  void track(const std::vector<std::string>& devices_with_key) {
    std::vector<store::SenderKeyDeviceStatus> rows;
    for (const auto& d : devices_with_key) rows.push_back({store::share_text(d), true});
    ASSERT_TRUE(await(disk->store->set_sender_key_status(kGroup.to_string(), rows)));
  }
  bool key_still_tracked() {
    auto rows = await(disk->store->get_sender_key_devices(kGroup.to_string()));
    EXPECT_TRUE(rows.has_value());
    if (!rows) return false;
    for (const auto& r : *rows)
      if (r.has_key) return true;
    return false;
  }
  zadazi::store::SharedGroupRoutingInfo cached() { return await(client->caches().groups().get(kGroup)); }

  std::shared_ptr<cs::GroupService> groups_;
  std::shared_ptr<cs::Connection> conn_;
};

TEST_F(GroupNotifications, ARemovalRetiresTheKeyWhenTheMemberMayHoldItUnderEitherAddress) {
  struct Row {
    const char* name;
    std::string user, server;
    std::vector<std::string> tracked;
    bool retired;
  };
  const Row rows[] = {
      // The member left as a LID; the key went to its phone-number devices.
      {"LID member tracked by phone number", "901", "lid", {"15550000001:0@s.whatsapp.net"}, true},
      {"phone-number member tracked by LID", "15550000002", "s.whatsapp.net", {"902:0@lid"}, true},
      {"same address kind", "901", "lid", {"901:3@lid"}, true},
      // Nobody knows 903's phone number: a phone-number device with the key may be it.
      {"unresolvable member", "903", "lid", {"15550000007:0@s.whatsapp.net"}, true},
      {"the key went to others only", "902", "lid", {"15550000001:0@s.whatsapp.net", "901:0@lid"}, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from the full group again.
    ASSERT_TRUE(await(query_group_info_cached(*client, kGroup, true)).has_value());
    track(row.tracked);
    ASSERT_TRUE(deliver(notification("rm-" + std::to_string(n++),
                                     {cs::Node("remove", {}, cs::Node::Children{participant(row.user, row.server)})})));
    EXPECT_EQ(key_still_tracked(), !row.retired);
    await(disk->store->clear_sender_key_devices(kGroup.to_string()));
  }
}

TEST_F(GroupNotifications, ActionsPatchTheCacheAndArePublishedInOrder) {
  ASSERT_TRUE(deliver(notification(
      "n1", {cs::Node("subject", {{"subject", std::string("New")}}),
             cs::Node("add", {},
                      cs::Node::Children{
                          participant("904", "lid").set("phone_number", std::string("15550000004@s.whatsapp.net")),
                          participant("901", "lid")})})));
  auto raw = events->wait_for(EventType::RawNotification, kLimit);
  ASSERT_NE(raw, nullptr);
  auto first = events->wait_for(EventType::GroupUpdate, kLimit, 0);
  auto second = events->wait_for(EventType::GroupUpdate, kLimit, 1);
  ASSERT_TRUE(first && second);
  const auto* a = first->get<GroupUpdateEvent>();
  const auto* b = second->get<GroupUpdateEvent>();
  EXPECT_EQ(a->action_index, 0u);
  EXPECT_EQ(a->action->kind, zadazi::iq::GroupNotificationAction::Kind::Subject);
  EXPECT_EQ(b->action_index, 1u);
  EXPECT_EQ(a->timestamp, b->timestamp);
  EXPECT_EQ(a->timestamp.time_since_epoch().count(), 1700000000);
  auto record = cached();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->participants.size(), 4u);  // 901 was there already
  ASSERT_NE(record->pn_for_lid("904"), nullptr);
  EXPECT_EQ(record->pn_for_lid("904")->user.view(), "15550000004");
}

TEST_F(GroupNotifications, ADirtyGroupsListIsAcknowledgedAndPublishedRaw) {
  ASSERT_NE(cached(), nullptr);
  cs::Node dirty(
      "notification", {{"id", std::string("d1")}, {"type", std::string("w:gp2")}, {"from", cs::Address{"", "g.us"}}},
      cs::Node::Children{cs::Node(
          "groups_dirty", {},
          cs::Node::Children{cs::Node("group", {{"jid", cs::Address{"120363000", "g.us"}}}), cs::Node("group")})});
  ASSERT_TRUE(deliver(dirty));
  ASSERT_NE(events->wait_for(EventType::RawNotification, kLimit), nullptr);
  EXPECT_EQ(events->count(EventType::GroupUpdate), 0u);
}

}  // namespace
}  // namespace orvalis::client::testing
