// Block list and privacy changes, profile pictures and status, the media connection and the user info
// query: the exact requests, and the replies read into records (or their errors).
#include <gtest/gtest.h>

#include "platform/log/testing.h"
#include "zadazi/binary/node_text.h"
#include "zadazi/iq/blocklist.h"
#include "zadazi/iq/media_conn.h"
#include "zadazi/iq/message_words.h"
#include "zadazi/iq/profile.h"
#include "zadazi/iq/user_info.h"

namespace zadazi::iq {
namespace {

using binary::Jid;
using binary::JidServer;
using binary::Node;
using binary::NodeBuilder;

std::string stanza_text(const InfoQuery& q) {
  std::string out = fmt::format("{} {} {}", q.namespace_, info_query_type_name(q.query_type), q.to.to_string());
  if (q.target) out += " target=" + q.target->to_string();
  if (const auto* children = std::get_if<std::vector<Node>>(&q.content))
    for (const Node& c : *children) out += " " + binary::fmt_compact(c);
  return out;
}

Node result(std::vector<Node> children) {
  return NodeBuilder("iq").attr_str_core("type", "result").children(std::move(children)).build();
}

TEST(AccountRequests, EachBuilderWritesItsExactStanza) {
  const Jid pn("1", JidServer::Pn);
  const Jid lid("9", JidServer::Lid);
  ProfilePictureRequest lookup{.jid = pn,
                               .picture_type = PictureType::Image,
                               .existing_id = "55",
                               .common_gid = Jid("7", JidServer::Group),
                               .tctoken = std::vector<std::uint8_t>{1}};
  ProfilePictureRequest parent{
      .jid = Jid("8", JidServer::Group), .existing_id = "2", .is_parent_group = true, .invite = "ignored"};
  PrivacySettingChange with_list{privacy_category_from_wire("Online"),
                                 privacy_value_from_wire("contact_blacklist"),
                                 "h1",
                                 {{lid, pn, PrivacyUserAction::Remove}}};
  PrivacySettingChange plain{privacy_category_from_wire("last"),
                             privacy_value_from_wire("none"),
                             std::nullopt,
                             {{lid, std::nullopt, PrivacyUserAction::Add}}};
  struct Row {
    InfoQuery query;
    std::string expected;
  };
  const Row rows[] = {
      {build_blocklist_change_request({lid, pn, BlocklistAction::Block}),
       "blocklist set s.whatsapp.net <item jid=\"9@lid\" action=\"block\" pn_jid=\"1@s.whatsapp.net\"/>"},
      {build_blocklist_change_request({pn, std::nullopt, BlocklistAction::Unblock}),
       "blocklist set s.whatsapp.net <item jid=\"1@s.whatsapp.net\" action=\"unblock\"/>"},
      {build_blocklist_request(), "blocklist get s.whatsapp.net"},
      {build_privacy_settings_request(), "privacy get s.whatsapp.net <privacy/>"},
      {build_privacy_setting_request(with_list),
       "privacy set s.whatsapp.net <privacy addressing_mode=\"lid\"><category name=\"Online\" "
       "value=\"contact_blacklist\" dhash=\"h1\"><user action=\"remove\" jid=\"9@lid\" pn_jid=\"1@s.whatsapp.net\"/>"
       "</category></privacy>"},
      {build_privacy_setting_request(plain),
       "privacy set s.whatsapp.net <privacy><category name=\"last\" value=\"none\"/></privacy>"},
      {build_profile_picture_request(lookup),
       "w:profile:picture get s.whatsapp.net target=1@s.whatsapp.net <picture type=\"image\" query=\"url\" id=\"55\" "
       "common_gid=\"7@g.us\"><tctoken><!-- 1 bytes --></tctoken></picture>"},
      {build_profile_picture_request(parent),
       "w:g2 get 8@g.us <picture parent_group_jid=\"8@g.us\" type=\"preview\" query=\"url\" id=\"2\"/>"},
      {build_set_picture_request({std::vector<std::uint8_t>{1, 2}, Jid("8", JidServer::Group)}),
       "w:profile:picture set s.whatsapp.net target=8@g.us <picture type=\"image\"><!-- 2 bytes --></picture>"},
      {build_set_picture_request({std::nullopt, std::nullopt}), "w:profile:picture set s.whatsapp.net"},
      {build_status_text_request("busy"), "status set s.whatsapp.net <status>busy</status>"},
      {build_remove_companion_device_request(Jid("1", JidServer::Pn, 0, 7)),
       "md set s.whatsapp.net <remove-companion-device jid=\"1:7@s.whatsapp.net\" reason=\"user_initiated\"/>"},
      {build_media_conn_request(), "w:m set s.whatsapp.net <media_conn/>"},
  };
  for (const Row& row : rows) EXPECT_EQ(stanza_text(row.query), row.expected);
  EXPECT_EQ(build_remove_companion_device_request(pn).timeout, std::chrono::seconds(3));
}

TEST(AccountReplies, BlockListSkipsBadItemsAndPrivacyKeepsUnknownWords) {
  platform::log::testing::CapturingLogger sink;
  platform::log::testing::ScopedLogger scope(&sink, platform::log::Level::Warn);
  const auto item = [](std::string jid, std::string t) {
    return NodeBuilder("item").attrs({{"jid", std::move(jid)}, {"t", std::move(t)}}).build();
  };
  const std::vector<BlocklistEntry> expected{{Jid("1", JidServer::Pn), 5u}, {Jid("2", JidServer::Lid), std::nullopt}};
  EXPECT_EQ(parse_blocklist_response(result({item("1@s.whatsapp.net", "5"), item("@@bad", "1"), item("2@lid", "x")})),
            expected);
  EXPECT_EQ(sink.take().size(), 1u);
  EXPECT_EQ(parse_blocklist_response(
                result({NodeBuilder("list").children({item("1@s.whatsapp.net", "5"), item("2@lid", "x")}).build()})),
            expected);
  EXPECT_EQ(parse_blocklist_item(Node("user")).error(), "expected <item>, got <user>");

  auto privacy = parse_privacy_settings(
      result({NodeBuilder("privacy")
                  .children({NodeBuilder("category").attrs({{"name", "Online"}, {"value", "match_last_seen"}}).build()})
                  .build()}));
  ASSERT_TRUE(privacy.has_value());
  ASSERT_EQ(privacy->size(), 1u);
  EXPECT_EQ(privacy_category_wire_text((*privacy)[0].category), "Online");
  EXPECT_EQ(privacy_value_from_wire((*privacy)[0].value), PrivacyValue(PrivacyValueName::MatchLastSeen));
  EXPECT_EQ(
      parse_privacy_setting_dhash(result(
          {NodeBuilder("privacy").children({NodeBuilder("category").attr_str_core("dhash", "d9").build()}).build()})),
      "d9");
  EXPECT_FALSE(parse_privacy_setting_dhash(result({})));
}

TEST(AccountReplies, ProfilePictureLookups) {
  const ProfilePictureRequest fresh{.jid = Jid("1", JidServer::Pn)};
  const ProfilePictureRequest known{.jid = Jid("1", JidServer::Pn), .existing_id = "4"};
  const auto picture = [](std::vector<std::pair<std::string, std::string>> attrs, std::vector<Node> children = {}) {
    return NodeBuilder("picture").attrs(std::move(attrs)).children(std::move(children)).build();
  };
  const auto error = [](std::vector<std::pair<std::string, std::string>> attrs) {
    return NodeBuilder("error").attrs(std::move(attrs)).build();
  };
  using K = ProfilePictureLookup::Kind;
  struct Row {
    const char* name;
    Node reply;
    const ProfilePictureRequest* request;
    std::optional<K> kind;
    std::string error;
  };
  const Row rows[] = {
      {"no picture, fresh", result({}), &fresh, K::NoPicture, ""},
      {"no picture, known", result({}), &known, K::Unchanged, ""},
      {"304 before id", result({picture({{"status", "304"}, {"id", "1"}, {"url", "u"}})}), &fresh, K::Unchanged, ""},
      {"404 error", result({picture({{"id", "1"}, {"url", "u"}}, {error({{"code", "404"}})})}), &fresh, K::NoPicture,
       ""},
      {"403 error", result({picture({}, {error({{"code", "403"}})})}), &fresh, K::NotAuthorized, ""},
      {"bare error", result({picture({}, {error({})})}), &fresh, std::nullopt,
       "Profile picture error 0: unknown error"},
      {"status 500", result({picture({{"status", "500"}})}), &fresh, std::nullopt,
       "Profile picture server error: status 500"},
      {"four-character status", result({picture({{"status", "3040"}, {"id", "1"}, {"url", "u"}})}), &fresh, K::Found,
       ""},
      {"pictures wrapper",
       result({NodeBuilder("pictures").children({picture({{"id", "1"}, {"url", "u"}, {"hash", "h"}})}).build()}),
       &fresh, K::Found, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = parse_profile_picture_response(row.reply, *row.request);
    if (!row.kind) {
      ASSERT_FALSE(got.has_value());
      ASSERT_TRUE(std::holds_alternative<base::DynError>(got.error()));
      EXPECT_EQ(std::get<base::DynError>(got.error()).message(), row.error);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->kind, *row.kind);
  }
  auto found =
      parse_profile_picture_response(result({picture({{"id", "1"}, {"url", "u"}, {"direct_path", "/p"}})}), fresh);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->picture, (ProfilePicture{"1", "u", "/p", std::nullopt}));
  auto limited = parse_profile_picture_response(
      result({picture({}, {error({{"code", "429"}, {"backoff", "30"}, {"text", "slow"}})})}), fresh);
  ASSERT_FALSE(limited.has_value());
  const auto& server = std::get<ServerErrorCode>(limited.error());
  EXPECT_EQ(server.code, 429);
  EXPECT_EQ(server.backoff, 30u);

  EXPECT_EQ(parse_set_picture_response(result({}), {std::nullopt, std::nullopt}).value_or("x"), "");
  EXPECT_EQ(parse_set_picture_response(result({}), {std::vector<std::uint8_t>{1}, std::nullopt}).error().message(),
            "Set picture response missing 'picture' child");
  EXPECT_EQ(parse_set_picture_response(result({picture({{"id", "77"}})}), {std::vector<std::uint8_t>{1}, std::nullopt})
                .value_or(""),
            "77");
}

TEST(AccountReplies, MediaConnectionPutsPrimariesFirst) {
  const auto host = [](std::vector<std::pair<std::string, std::string>> attrs) {
    return NodeBuilder("host").attrs(std::move(attrs)).build();
  };
  const Node reply = result({NodeBuilder("media_conn")
                                 .attrs({{"auth", "tok"}, {"ttl", "x"}, {"auth_ttl", "+60"}, {"max_buckets", ""}})
                                 .children({host({{"hostname", "a"}, {"type", "fallback"}}), host({{"hostname", "b"}}),
                                            host({{"type", "primary"}}), host({{"hostname", "c"}, {"type", "primary"}}),
                                            host({{"hostname", "d"}, {"type", "edge"}, {"fallback_hostname", "d2"}})})
                                 .build()});
  auto conn = parse_media_conn_response(reply);
  ASSERT_TRUE(conn.has_value()) << conn.error();
  MediaConn expected{"tok",
                     0,
                     60u,
                     std::nullopt,
                     {{"b", {}, std::nullopt},
                      {"c", {}, std::nullopt},
                      {"a", {MediaHostType::Kind::Fallback, ""}, std::nullopt},
                      {"d", {MediaHostType::Kind::Other, "edge"}, "d2"}}};
  EXPECT_EQ(*conn, expected);
  EXPECT_EQ(parse_media_conn_response(result({})).error(), "Missing media_conn node in response");
  EXPECT_EQ(parse_media_conn_response(result({NodeBuilder("media_conn").children({host({{"hostname", "a"}})}).build()}))
                .error(),
            "Missing 'auth' attribute in media_conn response");
}

TEST(AccountReplies, UserInfoFoldsEachUser) {
  UserInfoRequest request{{Jid("1", JidServer::Pn, 0, 4), Jid("1", JidServer::Pn)},
                          {{"1@s.whatsapp.net", {7}}, {"1:4@s.whatsapp.net", {8}}},
                          "sid9"};
  EXPECT_EQ(binary::fmt_compact(std::get<std::vector<Node>>(build_user_info_request(request).content)[0]),
            "<usync sid=\"sid9\" mode=\"full\" context=\"background\" index=\"0\" last=\"true\"><query><business>"
            "<verified_name/></business><status/><picture/><devices version=\"2\"/><lid/><username/></query><list>"
            "<user jid=\"1@s.whatsapp.net\"><tctoken><!-- 1 bytes --></tctoken></user><user jid=\"1@s.whatsapp.net\">"
            "<tctoken><!-- 1 bytes --></tctoken></user></list></usync>");
  const auto user = [](std::string jid, std::vector<Node> children) {
    return NodeBuilder("user").attr_string_core("jid", std::move(jid)).children(std::move(children)).build();
  };
  const auto usync = [](std::vector<Node> result_children, std::vector<Node> users) {
    return result({NodeBuilder("usync")
                       .children({NodeBuilder("result").children(std::move(result_children)).build(),
                                  NodeBuilder("list").children(std::move(users)).build()})
                       .build()});
  };
  const Node reply = usync(
      {NodeBuilder("username").children({NodeBuilder("error").attr_str_core("code", "500").build()}).build()},
      {user("1@s.whatsapp.net", {NodeBuilder("picture").attr_str_core("id", "1").build()}),
       user("1@s.whatsapp.net",
            {NodeBuilder("picture").attr_str_core("id", "2").build(), NodeBuilder("status").text_content("hi").build(),
             NodeBuilder("devices").children({NodeBuilder("key-index-list").attr_str_core("ts", "1").build()}).build(),
             NodeBuilder("lid").children({NodeBuilder("error").attr_str_core("code", "404").build()}).build()})});
  auto info = parse_user_info_response(reply);
  ASSERT_TRUE(info.has_value()) << info.error().text;
  ASSERT_EQ(info->size(), 1u);
  const UserInfo& u = info->begin()->second;
  EXPECT_EQ(u.picture_id, (UsyncField<std::string>(std::string("2"))));
  EXPECT_EQ(u.status, (UsyncField<std::optional<std::string>>(std::optional<std::string>("hi"))));
  EXPECT_FALSE(u.devices);
  ASSERT_TRUE(u.lid && std::holds_alternative<UsyncResultError>(*u.lid));
  EXPECT_EQ(std::get<UsyncResultError>(*u.lid).code, 404u);
  auto refused = parse_user_info_response(
      usync({NodeBuilder("picture").children({NodeBuilder("error").attr_str_core("code", "503").build()}).build()},
            {user("1@s.whatsapp.net", {})}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "usync picture error 503");
}

TEST(StanzaVocabularies, ExactWordsOnly) {
  EXPECT_EQ(parse_info_bulletin_type("unknown").value(), InfoBulletinType::Unknown);
  EXPECT_EQ(parse_info_bulletin_type("offline_preview").value(), InfoBulletinType::OfflinePreview);
  for (std::string_view bad : {"Dirty", "priority_offline", ""}) {
    auto r = parse_info_bulletin_type(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), fmt::format("unknown InfoBulletinType: {}", bad));
  }
  EXPECT_EQ(parse_bot_edit_type("").error().message(), "unknown BotEditType: ");
  EXPECT_EQ(MessageMediaType::parse("ptv").kind, MessageMediaType::Kind::Ptv);
  EXPECT_EQ(MessageMediaType::parse("collection").kind, MessageMediaType::Kind::Collection);
  EXPECT_EQ(MessageMediaType::parse("IMAGE"), (MessageMediaType{MessageMediaType::Kind::Other, "IMAGE"}));
  EXPECT_EQ(MessageMediaType::parse("").text(), "");
  EXPECT_EQ(MessageMediaType::parse("md_history_sync").text(), "md_history_sync");
}

}  // namespace
}  // namespace zadazi::iq
