#include "zadazi/iq/usync_devices.h"

#include <gtest/gtest.h>

#include <functional>

#include "zadazi/iq/usync_query.h"

namespace zadazi::iq {
namespace {

using binary::Jid;
using binary::JidServer;
using binary::Node;
using binary::NodeBuilder;
using binary::RedactedJid;

Node device(std::string id, std::optional<std::string> key_index = {}, bool hosted = false) {
  NodeBuilder b("device");
  b.attr_string_core("id", std::move(id));
  if (key_index) b.attr_string_core("key-index", *key_index);
  if (hosted) b.attr_str_core("is_hosted", "true");
  return b.build();
}

Node devices_child(std::vector<Node> devices, std::optional<std::vector<std::uint8_t>> key_index_list = {}) {
  std::vector<Node> children{
      NodeBuilder("device-list").attr_str_core("hash", "2:abc").children(std::move(devices)).build()};
  if (key_index_list)
    children.push_back(
        NodeBuilder("key-index-list").attr_str_core("ts", "1700").bytes_content(*key_index_list).build());
  return NodeBuilder("devices").children(std::move(children)).build();
}

Node user(std::string jid, std::vector<Node> children, std::optional<std::string> pn_jid = {}) {
  NodeBuilder b("user");
  b.attr_string_core("jid", std::move(jid));
  if (pn_jid) b.attr_string_core("pn_jid", *pn_jid);
  return b.children(std::move(children)).build();
}

Node reply(std::vector<Node> users, std::vector<Node> results = {}) {
  std::vector<Node> usync_children;
  usync_children.push_back(NodeBuilder("result").children(std::move(results)).build());
  usync_children.push_back(NodeBuilder("list").children(std::move(users)).build());
  return NodeBuilder("iq")
      .attr_str_core("type", "result")
      .children({NodeBuilder("usync").children(std::move(usync_children)).build()})
      .build();
}

const std::vector<std::uint8_t> kSigned = {0x0A, 0x01, 0x00};

TEST(UsyncDevicesTest, QueryShape) {
  const std::vector<Jid> users{Jid("111", JidServer::Pn), Jid("222", JidServer::Lid)};
  InfoQuery q = build_usync_query(users, {}, "sid-7");
  EXPECT_EQ(q.namespace_, "usync");
  EXPECT_EQ(q.query_type, InfoQueryType::Get);
  EXPECT_EQ(q.to, server_address());
  const auto& content = std::get<std::vector<Node>>(q.content);
  ASSERT_EQ(content.size(), 1u);
  const Node& usync = content[0];
  const std::pair<const char*, const char*> attrs[] = {
      {"sid", "sid-7"}, {"mode", "query"}, {"context", "message"}, {"index", "0"}, {"last", "true"}};
  for (auto [k, v] : attrs) EXPECT_EQ(usync.attr_string_owned(k)->view(), v) << k;
  const Node* devices = usync.child_at_path({"query", "devices"});
  ASSERT_NE(devices, nullptr);
  EXPECT_EQ(devices->attr_string_owned("version")->view(), "2");
  const auto* list = usync.child_by_tag("list")->children();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].attr("jid")->to_jid().value(), users[0]);
  EXPECT_EQ((*list)[1].attr("jid")->to_jid().value(), users[1]);
}

TEST(UsyncDevicesTest, ReadsUsersAndPairs) {
  auto parsed = parse_device_list_reply(
      reply({
          user("111@s.whatsapp.net", {devices_child({device("0"), device("3", "2")}, kSigned),
                                      NodeBuilder("lid").attr_str_core("val", "900@lid").build()}),
          user("901@lid", {devices_child({device("0")})}, "112@s.whatsapp.net"),
          user("113:4@hosted", {devices_child({device("0", {}, true)})}),
          user("114@s.whatsapp.net", {}),  // no devices child: skipped
      }),
      true);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  ASSERT_EQ(parsed->users.size(), 3u);
  EXPECT_EQ(parsed->users[0].user, Jid("111", JidServer::Pn));
  EXPECT_EQ(parsed->users[0].devices, (std::vector<UsyncDevice>{{0, std::nullopt, false}, {3, 2u, false}}));
  EXPECT_EQ(parsed->users[0].hash, "2:abc");
  EXPECT_EQ(parsed->users[0].signed_key_index, kSigned);
  EXPECT_EQ(parsed->users[1].user, Jid("901", JidServer::Lid));
  EXPECT_EQ(parsed->users[2].user, Jid("113", JidServer::Pn));  // hosted folded, device cleared
  EXPECT_TRUE(parsed->users[2].devices[0].is_hosted);
  EXPECT_EQ(parsed->lid_pairs, (std::vector<LidPnPair>{{"111", "900"}, {"112", "901"}}));
}

TEST(UsyncDevicesTest, CompanionsWithoutSignedList) {
  const auto make = [](std::vector<Node> devices, std::optional<std::vector<std::uint8_t>> kil = {}) {
    return reply({user("111@s.whatsapp.net", {devices_child(std::move(devices), std::move(kil))})});
  };
  auto strict = parse_device_list_reply(make({device("0"), device("5", "1")}), true);
  ASSERT_FALSE(strict.has_value());
  EXPECT_NE(strict.error().message().find("device-list response has unvalidated companions for "), std::string::npos);
  // An empty list counts as absent.
  EXPECT_FALSE(parse_device_list_reply(make({device("0"), device("5", "1")}, std::vector<std::uint8_t>{}), true));

  auto lenient = parse_device_list_reply(make({device("0"), device("5", "1")}), false);
  ASSERT_TRUE(lenient.has_value());
  ASSERT_EQ(lenient->users.size(), 1u);
  EXPECT_EQ(lenient->users[0].devices, (std::vector<UsyncDevice>{{0, std::nullopt, false}}));

  auto companion_only = parse_device_list_reply(make({device("7", "1")}), false);
  ASSERT_TRUE(companion_only.has_value());
  EXPECT_TRUE(companion_only->users.empty());
}

TEST(UsyncDevicesTest, BrokenReplies) {
  struct Case {
    const char* name;
    Node reply;
    const char* error;
  };
  const Case cases[] = {
      {"no usync", NodeBuilder("iq").build(), "USync response is missing <usync>"},
      {"no list", NodeBuilder("iq").children({NodeBuilder("usync").build()}).build(),
       "USync response is missing <list>"},
      {"device without id", reply({user("1@s.whatsapp.net", {devices_child({NodeBuilder("device").build()})})}),
       "USync device is missing 'id'"},
      {"id beyond 16 bits", reply({user("1@s.whatsapp.net", {devices_child({device("65536")})})}),
       "'id' value 65536 exceeds u16"},
      {"id not a number", reply({user("1@s.whatsapp.net", {devices_child({device("x1")})})}),
       "Multiple attribute parsing errors: [AttrParse(\"Failed to parse u64 for key id (2 bytes): invalid digit found "
       "in string\")]"},
      {"key index beyond 32 bits",
       reply({user("1@s.whatsapp.net", {devices_child({device("0"), device("1", "4294967296")}, kSigned)})}),
       "'key-index' value 4294967296 exceeds u32"},
      {"text key-index-list",
       reply({user("1@s.whatsapp.net",
                   {NodeBuilder("devices")
                        .children({NodeBuilder("device-list").children({device("0")}).build(),
                                   NodeBuilder("key-index-list").attr_str_core("ts", "1").text_content("abc").build()})
                        .build()})}),
       "USync key-index-list contains non-binary signed key bytes"},
      {"picture protocol error",
       reply(
           {user("1@s.whatsapp.net", {devices_child({device("0")})})},
           {NodeBuilder("picture")
                .children({NodeBuilder("error").attr_str_core("code", "500").attr_str_core("text", "internal").build()})
                .build()}),
       "usync picture error 500: internal"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_device_list_reply(c.reply, false);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error().message(), c.error) << c.name;
  }
}

TEST(UsyncDevicesTest, DevicesProtocolErrorIsTolerated) {
  auto parsed = parse_device_list_reply(
      reply({user("1@s.whatsapp.net", {devices_child({device("0")})}),
             user("2@s.whatsapp.net", {NodeBuilder("devices").children({NodeBuilder("error").build()}).build()})},
            {NodeBuilder("devices").children({NodeBuilder("error").attr_str_core("code", "503").build()}).build()}),
      true);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->users.size(), 1u);
  EXPECT_EQ(parsed->users[0].user, Jid("1", JidServer::Pn));
}

TEST(DeviceListCoverageTest, EveryRequestedUserAnswered) {
  const auto entry = [](Jid user, std::size_t devices) {
    UserDeviceList u;
    u.user = std::move(user);
    for (std::size_t i = 0; i < devices; ++i) u.devices.push_back({static_cast<std::uint16_t>(i), {}, false});
    return u;
  };
  const Jid pn("111", JidServer::Pn);
  const Jid lid("900", JidServer::Lid);
  const Jid group("123-456", JidServer::Group);
  struct Case {
    const char* name;
    std::vector<Jid> requested;
    DeviceListResponse response;
    std::optional<std::string> error;  // none: covered
  };
  const std::string omitted = "device-list response omitted user ";
  const std::string empty = "device-list response returned no devices for ";
  const Case cases[] = {
      {"nothing asked", {}, {}, std::nullopt},
      {"direct, any device number", {Jid("111", JidServer::Pn, 0, 4)}, {{entry(pn, 2)}, {}}, std::nullopt},
      {"hosted answers a phone user", {pn}, {{entry(Jid("111", JidServer::Hosted), 1)}, {}}, std::nullopt},
      {"hosted LID answers a LID", {lid}, {{entry(Jid("900", JidServer::HostedLid), 1)}, {}}, std::nullopt},
      {"other family is no answer",
       {pn},
       {{entry(Jid("111", JidServer::Lid), 1)}, {}},
       omitted + RedactedJid(pn).to_string()},
      {"answered under the LID with the pair", {pn}, {{entry(lid, 1)}, {{"111", "900"}}}, std::nullopt},
      {"answered under the LID without the pair", {pn}, {{entry(lid, 1)}, {}}, omitted + RedactedJid(pn).to_string()},
      {"LID answered under the phone number", {lid}, {{entry(pn, 1)}, {{"111", "900"}}}, std::nullopt},
      {"first matching entry decides", {pn}, {{entry(pn, 0), entry(pn, 2)}, {}}, empty + RedactedJid(pn).to_string()},
      {"group only directly", {group}, {{entry(group, 1)}, {}}, std::nullopt},
      {"group never by pair",
       {group},
       {{entry(Jid("123-456", JidServer::Lid), 1)}, {{"123-456", "123-456"}}},
       omitted + RedactedJid(group).to_string()},
      {"first failing user decides",
       {Jid("222", JidServer::Pn), Jid("333", JidServer::Pn)},
       {{entry(pn, 1)}, {}},
       omitted + RedactedJid(Jid("222", JidServer::Pn)).to_string()},
  };
  for (const auto& c : cases) {
    auto checked = check_device_list_coverage(c.requested, c.response);
    if (!c.error) {
      ASSERT_TRUE(checked.has_value()) << c.name << ": " << checked.error().text;
      EXPECT_EQ(checked->users.size(), c.response.users.size()) << c.name;
    } else {
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error().text, *c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace zadazi::iq
