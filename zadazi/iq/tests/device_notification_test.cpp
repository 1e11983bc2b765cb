#include "zadazi/iq/device_notification.h"

#include <gtest/gtest.h>

namespace zadazi::iq {
namespace {

using binary::Jid;
using binary::JidServer;
using binary::Node;
using binary::NodeBuilder;

using Attrs = std::vector<std::pair<std::string, std::string>>;

Node make(const Attrs& attrs, std::vector<Node> children) {
  NodeBuilder b("notification");
  for (const auto& [k, v] : attrs) b.attr_string_core(k, v);
  return b.children(std::move(children)).build();
}

Node op(std::string tag, std::vector<Node> children, std::optional<std::string> hash = {}) {
  NodeBuilder b(tag);
  if (hash) b.attr_string_core("hash", *hash);
  return b.children(std::move(children)).build();
}

Node device(std::string jid, std::optional<std::string> key_index = {}) {
  NodeBuilder b("device");
  b.attr_string_core("jid", std::move(jid));
  if (key_index) b.attr_string_core("key-index", *key_index);
  return b.build();
}

const Attrs kBase = {{"type", "devices"}, {"from", "111@s.whatsapp.net"}, {"id", "n1"}, {"t", "1700000000"}};

TEST(DeviceNotificationTest, AddWithListAndLid) {
  Attrs attrs = kBase;
  attrs.emplace_back("lid", "900@lid");
  const std::vector<std::uint8_t> signed_list = {0x0A, 0x02, 0x08, 0x01};
  auto n = parse_device_notification(
      make(attrs, {op("add",
                      {device("111:3@s.whatsapp.net", "2"), device("111:4@s.whatsapp.net"),
                       NodeBuilder("key-index-list").attr_str_core("ts", "1").bytes_content(signed_list).build()},
                      "2:h")}));
  ASSERT_TRUE(n.has_value()) << n.error().text;
  EXPECT_EQ(n->id, "n1");
  EXPECT_EQ(n->from, Jid("111", JidServer::Pn));
  EXPECT_EQ(n->timestamp, 1700000000u);
  EXPECT_EQ(n->operation, DeviceOperation::Add);
  ASSERT_EQ(n->devices.size(), 2u);
  EXPECT_EQ(n->devices[0], (NotifiedDevice{Jid("111", JidServer::Pn, 0, 3), 2u}));
  EXPECT_EQ(n->devices[1].key_index, std::nullopt);
  EXPECT_EQ(n->key_index_list, signed_list);
  EXPECT_EQ(n->hash, "2:h");
  EXPECT_EQ(n->lid_pn_pair(), (std::pair<std::string, std::string>{"900", "111"}));
}

TEST(DeviceNotificationTest, OperationOrderAndLidPair) {
  // remove is looked for before add, whatever the document order.
  auto n = parse_device_notification(
      make(kBase, {op("add", {device("111:2@s.whatsapp.net")}), op("remove", {device("111:5@s.whatsapp.net")})}));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->operation, DeviceOperation::Remove);
  EXPECT_EQ(n->devices.at(0).jid.device, 5);
  EXPECT_EQ(n->lid_pn_pair(), std::nullopt);  // no lid

  Attrs from_lid = {{"type", "devices"}, {"from", "900@lid"}, {"lid", "901@lid"}};
  auto update = parse_device_notification(make(from_lid, {op("update", {}, "AAAB")}));
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->operation, DeviceOperation::Update);
  EXPECT_EQ(update->timestamp, 0u);
  EXPECT_EQ(update->lid_pn_pair(), std::nullopt);  // "from" is itself a LID
}

TEST(DeviceNotificationTest, RefusedInput) {
  struct Case {
    const char* name;
    Node node;
    const char* error;
  };
  Attrs wrong_type = kBase;
  wrong_type[0].second = "encrypt";
  Attrs no_from = {{"type", "devices"}, {"t", "1"}};
  Attrs no_time = {{"type", "devices"}, {"from", "111@s.whatsapp.net"}};
  Attrs bad_time = kBase;
  bad_time[3].second = "-1";
  const Case cases[] = {
      {"wrong tag", NodeBuilder("iq").attr_str_core("type", "devices").build(), "expected <notification>"},
      {"wrong type", make(wrong_type, {op("add", {})}), "expected type='devices'"},
      {"no from", make(no_from, {op("add", {})}), "notification missing required 'from' attribute"},
      {"no operation", make(kBase, {op("list", {})}),
       "device notification missing required operation (add/remove/update)"},
      {"remove without time", make(no_time, {op("remove", {device("111:2@s.whatsapp.net")})}),
       "timestamp is required to handle device remove notification"},
      {"bad time", make(bad_time, {op("add", {})}), "device notification 't' value -1 is not a u64"},
      {"key index too big", make(kBase, {op("add", {device("111:2@s.whatsapp.net", "4294967296")})}),
       "device notification 'key-index' value 4294967296 is not a u32"},
      {"device without jid", make(kBase, {op("add", {NodeBuilder("device").build()})}),
       "device notification has a device without 'jid'"},
      {"text list", make(kBase, {op("add", {NodeBuilder("key-index-list").text_content("abc").build()})}),
       "device notification key-index-list is not binary"},
  };
  for (const auto& c : cases) {
    auto n = parse_device_notification(c.node);
    ASSERT_FALSE(n.has_value()) << c.name;
    EXPECT_EQ(n.error().text, c.error) << c.name;
  }
}

}  // namespace
}  // namespace zadazi::iq

namespace zadazi::iq {
namespace {

TEST(DeviceNotificationTest, ContactHashNumber) {
  const std::pair<std::string_view, std::optional<std::uint32_t>> cases[] = {
      {"AAAA", 0u},          {"AQID", 0x010203u},    {"////", 0xFFFFFFu},  {"+/az", 0xFBF6B3u},
      {"AQI=", std::nullopt}, {"AQIDBA==", std::nullopt}, {"", std::nullopt}, {"AQ-D", std::nullopt},
      {"AQ_D", std::nullopt}, {"AQI", std::nullopt},  {"AQIDB", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(contact_hash_number(text), want) << text;
}

}  // namespace
}  // namespace zadazi::iq
