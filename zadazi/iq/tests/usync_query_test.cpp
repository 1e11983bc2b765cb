// The user-sync query model: the exact request each builder writes, the rules of a well-formed query, and
// the reply readers, tree and stream, which must agree on every result and every error.
#include "zadazi/iq/usync_query.h"

#include <gtest/gtest.h>

#include "zadazi/binary/encoder.h"
#include "zadazi/binary/node_text.h"
#include "zadazi/binary/stream.h"
#include "zadazi/iq/usync_response.h"

namespace zadazi::iq {
namespace {

using binary::Jid;
using binary::JidServer;
using binary::Node;
using binary::NodeBuilder;
using T = UsyncProtocolResultTag;

std::string usync_text(const InfoQuery& q) {
  const auto& content = std::get<std::vector<Node>>(q.content);
  return binary::fmt_compact(content.at(0));
}

TEST(UsyncRequests, EachBuilderWritesItsExactStanza) {
  const Jid hosted("155", JidServer::Hosted, 0, 3);
  const std::vector<KnownDeviceList> known{{Jid("155", JidServer::Hosted, 0, 0), "2:h", 17}};
  UsyncQuery custom;
  custom.protocols = {UsyncProtocol::contact(true), UsyncProtocol::of(T::Status),
                      UsyncProtocol::feature({UsyncFeature::Voip, UsyncFeature::Document}), UsyncProtocol::of(T::Bot)};
  custom.users.push_back({.jid = Jid("1", JidServer::Pn), .tc_token = std::vector<std::uint8_t>{1, 2}});
  custom.users.push_back({.phone = "+12", .username = "u", .persona_id = "p9"});
  struct Row {
    const char* name;
    InfoQuery query;
    std::string expected;
  };
  const std::vector<ContactLookupEntry> lookups{{Jid("4915", JidServer::Pn), "777"},
                                                {Jid("x1", JidServer::Pn), std::nullopt},
                                                {Jid("888", JidServer::Lid, 0, 4), "ignored"}};
  const Row rows[] = {
      {"device lists, hosted asked under its base server, known hash found under the hosted form",
       build_usync_query(std::vector<Jid>{hosted, Jid("9", JidServer::Lid, 1, 2)}, known, "s1"),
       "<usync sid=\"s1\" mode=\"query\" context=\"message\" index=\"0\" last=\"true\"><query><devices "
       "version=\"2\"/></query><list><user jid=\"155@s.whatsapp.net\"><devices device_hash=\"2:h\" ts=\"17\"/></user>"
       "<user jid=\"9@lid\"/></list></usync>"},
      {"lids", build_usync_request(std::vector<Jid>{Jid("5", JidServer::Pn, 0, 7)}, "s2"),
       "<usync sid=\"s2\" mode=\"query\" context=\"background\" index=\"0\" last=\"true\"><query><lid/></query>"
       "<list><user jid=\"5@s.whatsapp.net\"/></list></usync>"},
      {"contact lookup", build_contact_lookup_query(lookups, false, "s3"),
       "<usync sid=\"s3\" mode=\"query\" context=\"interactive\" index=\"0\" last=\"true\"><query><contact/><lid/>"
       "<business><verified_name/></business><username/></query><list><user><contact>+4915</contact><lid "
       "jid=\"777@lid\"/></user><user><contact>x1</contact></user><user jid=\"888@lid\"/></list></usync>"},
      {"contact lookup without contact", build_contact_lookup_query(std::span(lookups).subspan(2), true, "s4"),
       "<usync sid=\"s4\" mode=\"query\" context=\"interactive\" index=\"0\" last=\"true\"><query><lid/>"
       "<business><verified_name/></business><username/></query><list><user jid=\"888@lid\"/></list></usync>"},
      {"assembled query", usync_query_node(custom, "s5"),
       "<usync sid=\"s5\" mode=\"query\" context=\"interactive\" index=\"0\" last=\"true\"><query><contact "
       "addressing_mode=\"lid\"/><status/><feature><voip/><document/></feature><bot><profile v=\"1\"/></bot></query>"
       "<list><user jid=\"1@s.whatsapp.net\"><tctoken><!-- 2 bytes --></tctoken><bot><profile/></bot></user><user>"
       "<contact>+12</contact><bot><profile persona_id=\"p9\"/></bot></user></list></usync>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.query.namespace_, "usync");
    EXPECT_EQ(row.query.query_type, InfoQueryType::Get);
    EXPECT_EQ(row.query.to, server_address());
    EXPECT_FALSE(row.query.target);
    EXPECT_EQ(usync_text(row.query), row.expected);
  }
}

TEST(UsyncRequests, DeviceSyncWithoutAnyFieldWritesNoDevicesChild) {
  UsyncQuery q;
  q.protocols = {UsyncProtocol::of(T::Devices)};
  q.users.push_back({.jid = Jid("1", JidServer::Pn), .device_sync = UsyncDeviceSync{}});
  EXPECT_TRUE(usync_user_children(q.protocols, q.users[0]).empty());
}

TEST(UsyncRequests, MalformedQueriesAreRefusedWithTheRuleBroken) {
  const auto with = [](std::vector<UsyncProtocol> protocols, UsyncUser user) {
    UsyncQuery q;
    q.protocols = std::move(protocols);
    q.users.push_back(std::move(user));
    return q;
  };
  const Jid pn("1", JidServer::Pn);
  struct Row {
    UsyncQuery query;
    std::string sid;
    std::string message;
  };
  const Row rows[] = {
      {UsyncQuery{}, "s", "a USync query must contain at least one protocol"},
      {with({UsyncProtocol::of(T::Lid), UsyncProtocol::of(T::Lid)}, {.jid = pn}), "s", "duplicate USync protocol: lid"},
      {with({UsyncProtocol::feature({})}, {.jid = pn}), "s",
       "the USync feature protocol requires at least one feature"},
      {with({UsyncProtocol::of(T::Lid)}, {.jid = pn}), "", "USync sid must not be empty"},
      {with({UsyncProtocol::of(T::Lid)}, {}), "s", "USync user at index 0 has no identity"},
      {with({UsyncProtocol::contact(false)}, {.phone = "+1", .username = "u"}), "s",
       "USync user at index 0 has conflicting contact inputs"},
      {with({UsyncProtocol::contact(false)}, {.phone = "12"}), "s",
       "USync user at index 0 has an invalid phone number"},
      {with({UsyncProtocol::of(T::Lid)}, {.phone = "+1"}), "s",
       "USync user at index 0 has contact input without the contact protocol"},
      {with({UsyncProtocol::of(T::Lid)}, {.jid = pn, .pn_jid = Jid("2", JidServer::Lid)}), "s",
       "USync user at index 0 has a non-PN pn_jid value"},
      {with({UsyncProtocol::of(T::Status)}, {.jid = pn, .known_lid = Jid("3", JidServer::Lid)}), "s",
       "USync user at index 0 has a known LID unused by the selected protocols"},
      {with({UsyncProtocol::of(T::Lid)}, {.jid = pn, .tc_token = std::vector<std::uint8_t>{1}}), "s",
       "USync user at index 0 has a trusted-contact token without the status protocol"},
  };
  for (const Row& row : rows) {
    auto checked = validate_usync_query(row.query, row.sid);
    ASSERT_FALSE(checked.has_value()) << row.message;
    EXPECT_EQ(checked.error().message(), row.message);
  }
  EXPECT_TRUE(validate_usync_query(with({UsyncProtocol::contact(false)}, {.phone = "+49"}), "s"));
}

// The reply read both ways: the tree form over the node, the stream form over its encoding.
std::expected<UsyncResponse, UsyncReplyError> streamed(const Node& reply) {
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(binary::encode_node(bytes, reply).has_value());
  auto reader = binary::NodeStreamReader::over_bytes(base::Bytes::from_vector(std::move(bytes)));
  auto head = reader.next_event();
  EXPECT_TRUE(head.has_value());
  auto out = parse_usync_user_list(reader);
  if (out) {
    EXPECT_TRUE(reader.finish().has_value());
  }
  return out;
}

Node iq_with(std::vector<Node> usync_children) {
  return NodeBuilder("iq")
      .attr_str_core("type", "result")
      .children({NodeBuilder("usync").children(std::move(usync_children)).build()})
      .build();
}

Node list_of(std::vector<Node> users) { return NodeBuilder("list").children(std::move(users)).build(); }

Node user_el(std::string jid, std::vector<Node> children) {
  return NodeBuilder("user").attr_string_core("jid", std::move(jid)).children(std::move(children)).build();
}

Node rich_reply() {
  auto text = [](std::string tag, std::string value) { return NodeBuilder(tag).text_content(value).build(); };
  Node bot =
      NodeBuilder("bot")
          .children(
              {NodeBuilder("profile")
                   .attr_str_core("persona_id", "p1")
                   .children(
                       {text("name", "B"), text("attributes", "a"), text("description", "d"), text("category", "c"),
                        text("default", "true"),
                        NodeBuilder("prompts")
                            .children(
                                {NodeBuilder("prompt").children({text("emoji", "x"), text("text", "hi")}).build()})
                            .build(),
                        NodeBuilder("posing_as_professional").attr_str_core("type", "maybe").build()})
                   .build()})
          .build();
  return iq_with(
      {NodeBuilder("result")
           .children({NodeBuilder("devices").attr_str_core("refresh", "60").build(), NodeBuilder("nonsense").build()})
           .build(),
       NodeBuilder("side").children({NodeBuilder("deep").build()}).build(),
       list_of(
           {user_el(
                "1.2:3@s.whatsapp.net",
                {NodeBuilder("devices")
                     .children({NodeBuilder("device-list")
                                    .attr_str_core("hash", "2:h")
                                    .children({NodeBuilder("device").attr_str_core("id", "0").build(),
                                               NodeBuilder("device")
                                                   .attr_str_core("id", "4")
                                                   .attr_str_core("key-index", "9")
                                                   .attr_str_core("is_hosted", "true")
                                                   .build()})
                                    .build(),
                                NodeBuilder("key-index-list").attr_str_core("ts", "-5").bytes_content({7, 8}).build()})
                     .build(),
                 NodeBuilder("lid").attr_str_core("val", "77@lid").build(),
                 NodeBuilder("status").attr_str_core("code", "401").build(),
                 NodeBuilder("text_status").attr_str_core("ephemeral_duration_sec", "3").build(),
                 NodeBuilder("disappearing_mode").attr_str_core("t", "12").attr_str_core("duration", "86400").build(),
                 NodeBuilder("picture").attr_str_core("id", "123").build(),
                 NodeBuilder("username").text_content("neo").build(),
                 NodeBuilder("feature")
                     .children(
                         {NodeBuilder("voip").attr_str_core("value", "1").build(), NodeBuilder("teleport").build()})
                     .build(),
                 NodeBuilder("unheard").build(), bot}),
            NodeBuilder("user").children({NodeBuilder("picture").attr_str_core("id", "1").build()}).build(),
            NodeBuilder("user")
                .children({NodeBuilder("contact")
                               .children({NodeBuilder("error").attr_str_core("code", "404").build()})
                               .build()})
                .build()})});
}

TEST(UsyncReplies, TreeAndStreamGiveTheSameRecords) {
  const Node reply = rich_reply();
  auto tree = usync_parse_list(reply);
  ASSERT_TRUE(tree.has_value()) << tree.error().text;
  auto stream = streamed(reply);
  ASSERT_TRUE(stream.has_value()) << stream.error().text;
  EXPECT_EQ(*tree, *stream);

  ASSERT_EQ(tree->protocol_status.size(), 1u);
  EXPECT_EQ(tree->protocol_status[0].refresh, 60u);
  // The user without jid and without contact is skipped; the one with a contact error stays.
  ASSERT_EQ(tree->users.size(), 2u);
  const UsyncUserResult& u = tree->users[0];
  EXPECT_EQ(u.jid, Jid("1", JidServer::Pn, 0, 3));
  ASSERT_EQ(u.results.size(), 9u);
  const auto& devices = std::get<UsyncDevicesResult>(u.first(T::Devices)->data);
  ASSERT_TRUE(devices.device_list);
  EXPECT_EQ(devices.device_list->devices, (std::vector<UsyncDevice>{{0, {}, false}, {4, 9u, true}}));
  EXPECT_EQ(devices.key_index->ts, -5);
  EXPECT_EQ(devices.key_index->signed_key_index, (std::vector<std::uint8_t>{7, 8}));
  EXPECT_EQ(std::get<UsyncStatusResult>(u.first(T::Status)->data).text, std::string());
  EXPECT_EQ(std::get<UsyncDisappearingModeResult>(u.first(T::DisappearingMode)->data).duration, 86400u);
  EXPECT_EQ(std::get<UsyncPictureResult>(u.first(T::Picture)->data).id, 123u);
  EXPECT_EQ(std::get<UsyncFeatureResult>(u.first(T::Feature)->data).features.size(), 1u);
  const auto& bot = std::get<UsyncBotProfile>(u.first(T::Bot)->data);
  EXPECT_TRUE(bot.is_default);
  EXPECT_EQ(bot.prompts, (std::vector<std::pair<std::string, std::string>>{{"x", "hi"}}));
  EXPECT_EQ(bot.posing_as_professional, "maybe");
  ASSERT_NE(tree->users[1].first(T::Contact), nullptr);
  EXPECT_EQ(tree->users[1].first(T::Contact)->error()->code, 404u);
  EXPECT_EQ(usync_lid_mapping(u), (LidPnPair{"1", "77"}));
}

TEST(UsyncReplies, HostileRepliesFailAlikeInBothForms) {
  const auto one = [](Node child) { return iq_with({list_of({user_el("1@s.whatsapp.net", {std::move(child)})})}); };
  const auto devices_with = [](Node device) {
    return NodeBuilder("devices").children({NodeBuilder("device-list").children({std::move(device)}).build()}).build();
  };
  struct Row {
    Node reply;
    std::string message;
  };
  const Row rows[] = {
      {NodeBuilder("iq").build(), "USync response is missing <usync>"},
      {iq_with({NodeBuilder("result").build()}), "USync response is missing <list>"},
      {one(devices_with(NodeBuilder("device").attr_str_core("id", "70000").build())), "'id' value 70000 exceeds u16"},
      {one(devices_with(NodeBuilder("device").build())), "USync device is missing 'id'"},
      {one(NodeBuilder("devices").children({NodeBuilder("key-index-list").text_content("t").build()}).build()),
       "USync key-index-list is missing 'ts'"},
      {one(NodeBuilder("devices")
               .children({NodeBuilder("key-index-list").attr_str_core("ts", "1").text_content("t").build()})
               .build()),
       "USync key-index-list contains non-binary signed key bytes"},
      {one(NodeBuilder("lid").attr_str_core("val", "1@s.whatsapp.net").build()),
       "<lid> contains a non-LID 'val' attribute"},
      {one(NodeBuilder("picture").build()), "<picture> is missing required 'id' attribute"},
      {one(NodeBuilder("disappearing_mode").build()), "USync disappearing mode is missing 't'"},
      {one(NodeBuilder("bot").children({NodeBuilder("profile").build()}).build()),
       "<profile> is missing required <name> child"},
      {one(NodeBuilder("bot").build()), "<bot> is missing required <profile> child"},
      {iq_with({NodeBuilder("result")
                    .children({NodeBuilder("lid")
                                   .children({NodeBuilder("error").attr_str_core("backoff", "4294967296").build()})
                                   .build()})
                    .build(),
                list_of({})}),
       "'backoff' value 4294967296 exceeds u32"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    auto tree = usync_parse_list(row.reply);
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(tree.error().text, row.message);
    auto stream = streamed(row.reply);
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().text, row.message);
  }
  // Contact without a type: the attribute reader's missing-attribute error, non-empty.
  auto contact = usync_parse_list(one(NodeBuilder("contact").build()));
  ASSERT_FALSE(contact.has_value());
  EXPECT_NE(contact.error().text.find("type"), std::string::npos);
}

TEST(UsyncReplies, LidReaderFailsOnFatalStatusAndSkipsUsersWithLidErrors) {
  const auto status = [](std::string kind, Node error) {
    return NodeBuilder("result").children({NodeBuilder(kind).children({std::move(error)}).build()}).build();
  };
  auto fatal = parse_usync_response(
      iq_with({status("lid", NodeBuilder("error").attr_str_core("code", "429").build()), list_of({})}));
  ASSERT_FALSE(fatal.has_value());
  EXPECT_EQ(fatal.error().text, "usync lid error 429");
  auto unknown = parse_usync_response(
      iq_with({status("contact", NodeBuilder("error").attr_str_core("text", "internal").build()), list_of({})}));
  EXPECT_EQ(unknown.error().text, "usync contact error unknown: internal");

  const Node reply = iq_with(
      {status("disappearing_mode", NodeBuilder("error").build()),
       list_of(
           {user_el("1@s.whatsapp.net", {NodeBuilder("lid").children({NodeBuilder("error").build()}).build()}),
            user_el("2@s.whatsapp.net", {NodeBuilder("lid").attr_str_core("val", "22@lid").build()}),
            NodeBuilder("user").attr_str_core("jid", "33@lid").attr_str_core("pn_jid", "3@s.whatsapp.net").build()})});
  auto pairs = parse_usync_response(reply);
  ASSERT_TRUE(pairs.has_value()) << pairs.error().text;
  EXPECT_EQ(*pairs, (std::vector<LidPnPair>{{"2", "22"}, {"3", "33"}}));
}

TEST(UsyncReplies, DeviceListsFromTheGeneralReply) {
  const auto devices = [](std::vector<std::string> ids, bool signed_list) {
    std::vector<Node> list;
    for (auto& id : ids) list.push_back(NodeBuilder("device").attr_string_core("id", id).build());
    std::vector<Node> children{NodeBuilder("device-list").children(std::move(list)).build()};
    if (signed_list)
      children.push_back(NodeBuilder("key-index-list").attr_str_core("ts", "1").bytes_content({1}).build());
    return NodeBuilder("devices").children(std::move(children)).build();
  };
  const Node reply = iq_with({list_of({user_el("5.1:3@hosted", {devices({"0", "5"}, true)}),
                                       user_el("6@s.whatsapp.net", {devices({"0", "5"}, false)}),
                                       user_el("7@s.whatsapp.net", {devices({"7"}, false)})})});
  auto parsed = usync_parse_list(reply);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
  auto lenient = parse_usync_device_list(*parsed, false);
  ASSERT_TRUE(lenient.has_value());
  ASSERT_EQ(lenient->users.size(), 2u);
  EXPECT_EQ(lenient->users[0].user, Jid("5", JidServer::Pn));
  EXPECT_EQ(lenient->users[0].devices.size(), 2u);
  EXPECT_EQ(lenient->users[1].devices, (std::vector<UsyncDevice>{{0, {}, false}}));
  auto strict = parse_usync_device_list(*parsed, true);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().text.rfind("device-list response has unvalidated companions for ", 0), 0u);
}

}  // namespace
}  // namespace zadazi::iq
