#include "zadazi/messages/outgoing.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "message_schema/common.schema.h"
#include "message_schema/control_message.schema.h"
#include "message_schema/device_identity.schema.h"
#include "message_schema/media.schema.h"
#include "message_schema/message.schema.h"
#include "message_schema/text_message.schema.h"

namespace zadazi::messages {
namespace {

using message_schema::Message;

struct Row {
  const char* name;
  std::function<void(Message&)> build;
  std::optional<std::string> media;
  std::string stanza;
  bool hide;
};

Message& view_once(Message& m) { return m.view_once_wrapper_55.emplace().message.emplace(); }

TEST(OutgoingAttributes, MediaTypeStanzaTypeAndDecryptFail) {
  const std::vector<Row> rows = {
      {"empty", [](Message&) {}, std::nullopt, "media", false},
      {"plain text", [](Message& m) { m.text = "hi"; }, std::nullopt, "text", false},
      {"text with empty link text", [](Message& m) { m.text_message.emplace().link_url = ""; }, std::nullopt, "text",
       false},
      {"link", [](Message& m) { m.text_message.emplace().link_url = " https://x "; }, "url", "media", false},
      {"blank link", [](Message& m) { m.text_message.emplace().link_url = " \t"; }, std::nullopt, "text", false},
      {"view-once image", [](Message& m) { view_once(m).image_message.emplace(); }, "image", "media", false},
      {"gif", [](Message& m) { m.video_message.emplace().gif = true; }, "gif", "media", false},
      {"video", [](Message& m) { m.video_message.emplace(); }, "video", "media", false},
      {"ptv", [](Message& m) { m.video_message_66.emplace(); }, "ptv", "media", false},
      {"voice note", [](Message& m) { m.audio_message.emplace().ptt = true; }, "ptt", "media", false},
      {"audio", [](Message& m) { m.audio_message.emplace(); }, "audio", "media", false},
      {"live location flag", [](Message& m) { m.location_message.emplace().live = true; }, "livelocation", "media",
       false},
      {"location", [](Message& m) { m.location_message.emplace(); }, "location", "media", false},
      {"sticker wrapper outside", [](Message& m) { m.sticker_wrapper_74.emplace(); }, "sticker", "media", false},
      {"sticker wrapper in 104",
       [](Message& m) { m.wrapper_104.emplace().message.emplace().sticker_wrapper_74.emplace(); }, "sticker", "media",
       false},
      {"group invite", [](Message& m) { m.group_invite_message.emplace(); }, "url", "media", false},
      {"group history", [](Message& m) { m.group_history_message.emplace(); }, "group_history", "media", false},
      {"reaction 47", [](Message& m) { m.field47.emplace(); }, std::nullopt, "reaction", true},
      {"reaction 46", [](Message& m) { m.reaction_message.emplace().text = "x"; }, std::nullopt, "reaction", true},
      {"enc reaction 56", [](Message& m) { m.enc_addon_message.emplace(); }, std::nullopt, "reaction", true},
      {"event", [](Message& m) { m.event_message.emplace(); }, std::nullopt, "event", false},
      {"event response", [](Message& m) { m.enc_addon_message_76.emplace(); }, std::nullopt, "event", true},
      {"secret edit kind 2", [](Message& m) { m.secret_encrypted_message.emplace().secret_enc_type = 2; }, std::nullopt,
       "text", false},
      {"secret event edit", [](Message& m) { m.secret_encrypted_message.emplace().secret_enc_type = 1; }, std::nullopt,
       "event", true},
      {"secret poll edit", [](Message& m) { m.secret_encrypted_message.emplace().secret_enc_type = 4; }, std::nullopt,
       "poll", true},
      {"secret kind 3 goes on", [](Message& m) { m.secret_encrypted_message.emplace().secret_enc_type = 3; },
       std::nullopt, "media", false},
      {"poll", [](Message& m) { m.poll_creation_message_111.emplace(); }, std::nullopt, "poll", false},
      {"vote", [](Message& m) { m.poll_update_message.emplace().vote.emplace(); }, std::nullopt, "poll", true},
      {"vote without its value", [](Message& m) { m.poll_update_message.emplace(); }, std::nullopt, "poll", false},
      {"revoke-like control type 4", [](Message& m) { m.protocol_message.emplace().type = 4; }, std::nullopt, "text",
       true},
      {"control type 0", [](Message& m) { m.protocol_message.emplace().type = 0; }, std::nullopt, "text", false},
      {"edit carries a message", [](Message& m) { m.protocol_message.emplace().edited_message.emplace(); },
       std::nullopt, "text", true},
      {"67 with control type 18",
       [](Message& m) { m.wrapper_67.emplace().message.emplace().protocol_message.emplace().type = 18; }, std::nullopt,
       "text", true},
      {"pin", [](Message& m) { m.pin_message.emplace(); }, std::nullopt, "text", true},
      {"device-sent document", [](Message& m) { m.field31.emplace().message.emplace().document_message.emplace(); },
       "document", "media", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Message m;
    r.build(m);
    const auto media = message_media_type(m);
    EXPECT_EQ(media ? std::optional<std::string>(std::string(*media)) : std::nullopt, r.media);
    EXPECT_EQ(message_stanza_type(m), r.stanza);
    EXPECT_EQ(should_hide_decrypt_fail(m), r.hide);
  }
}

TEST(OutgoingAttributes, InnermostTriesWrappersBeforeTheDeviceSentOne) {
  Message m;
  m.field31.emplace().message.emplace().text = "device-sent";
  m.wrapper_118.emplace().message.emplace().text = "118";
  EXPECT_EQ(find_innermost_message(m).text, "118");
  Message deep;
  Message* at = &deep;
  for (int i = 0; i < 5; ++i) at = &at->wrapper_93.emplace().message.emplace();
  at->text = "bottom";
  EXPECT_EQ(find_innermost_message(deep).text, "bottom");
}

std::vector<std::pair<std::string, std::string>> attrs_of(const binary::Node& n) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& a : n.attrs) out.emplace_back(std::string(a.key.view()), a.value.as_str().str());
  return out;
}

TEST(OutgoingAttributes, MetaNode) {
  using Attrs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::function<void(Message&)> build;
    std::optional<Attrs> expected;
  };
  const std::vector<Case> cases = {
      {"plain", [](Message& m) { m.text = "x"; }, std::nullopt},
      {"view-once image", [](Message& m) { view_once(m).image_message.emplace(); }, Attrs{{"view_once", "true"}}},
      {"image flag", [](Message& m) { m.image_message.emplace().view_once = true; }, Attrs{{"view_once", "true"}}},
      {"poll", [](Message& m) { m.poll_creation_message.emplace(); }, Attrs{{"polltype", "creation"}}},
      {"vote", [](Message& m) { m.poll_update_message.emplace().vote.emplace(); }, Attrs{{"polltype", "vote"}}},
      {"event", [](Message& m) { m.event_message.emplace(); }, Attrs{{"event_type", "creation"}}},
      {"event response", [](Message& m) { m.enc_addon_message_76.emplace(); }, Attrs{{"event_type", "response"}}},
      {"event edit", [](Message& m) { m.secret_encrypted_message.emplace().secret_enc_type = 1; },
       Attrs{{"event_type", "edit"}}},
      {"poll on the first level",
       [](Message& m) { m.wrapper_40.emplace().message.emplace().poll_creation_message_60.emplace(); },
       Attrs{{"polltype", "creation"}}},
      {"poll wrapped twice is decided on the first level",
       [](Message& m) {
         m.field31.emplace().message.emplace().wrapper_40.emplace().message.emplace().poll_creation_message.emplace();
       },
       std::nullopt},
      {"view-once poll", [](Message& m) { view_once(m).poll_creation_message.emplace(); },
       Attrs{{"polltype", "creation"}, {"view_once", "true"}}},
      {"wrapper without its message", [](Message& m) { m.view_once_wrapper_37.emplace(); }, std::nullopt},
      {"member tag set", [](Message& m) { m.protocol_message.emplace().member_tag.emplace().text = "Ops"; },
       Attrs{{"appdata", "member_tag"}, {"tag_reason", "user_update"}}},
      {"member tag emptied", [](Message& m) { m.protocol_message.emplace().member_tag.emplace().text = ""; },
       Attrs{{"appdata", "member_tag"}, {"tag_reason", "user_delete"}}},
      {"member tag without text", [](Message& m) { m.protocol_message.emplace().member_tag.emplace(); },
       Attrs{{"appdata", "member_tag"}, {"tag_reason", "user_delete"}}},
      {"control message without a member tag", [](Message& m) { m.protocol_message.emplace(); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    c.build(m);
    const auto meta = build_meta_node(m);
    if (!c.expected) {
      EXPECT_FALSE(meta);
      continue;
    }
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->tag.view(), "meta");
    EXPECT_EQ(attrs_of(*meta), *c.expected);
  }
  Message too_deep;
  Message* at = &too_deep;
  for (int i = 0; i < 101; ++i) at = &at->wrapper_53.emplace().message.emplace();
  at->image_message.emplace().view_once = true;
  EXPECT_FALSE(build_meta_node(too_deep));
}

TEST(OutgoingAttributes, GroupHistoryIsFoundThroughWrappers) {
  Message m;
  EXPECT_FALSE(message_has_group_history(m));
  m.field77.emplace().field1.emplace().wrapper_131.emplace().message.emplace().field102.emplace();
  EXPECT_TRUE(message_has_group_history(m));
  Message other;
  other.wrapper_67.emplace().message.emplace().group_history_message.emplace();
  EXPECT_TRUE(message_has_group_history(other));
  Message not_listed;
  not_listed.wrapper_133.emplace().message.emplace().group_history_message.emplace();
  EXPECT_FALSE(message_has_group_history(not_listed));
}

TEST(OutgoingAttributes, DeviceIdentityByRole) {
  message_schema::ADVSignedDeviceIdentity identity;
  identity.details = "details";
  const auto bytes = identity.encode_to_vec();
  struct Case {
    bool include;
    bool present;
    std::uint8_t role;
    std::optional<std::string> error;
    bool content;
  };
  const Case cases[] = {
      {true, true, 4, "unknown sending identity role", false},
      {false, true, 4, "unknown sending identity role", false},
      {false, true, 2, std::nullopt, false},
      {true, true, 0, std::nullopt, false},
      {true, false, 2, "pkmsg requires <device-identity> but no ADV account is present", false},
      {true, true, 2, std::nullopt, true},
      {true, true, 1, std::nullopt, true},
      {true, false, 1, std::nullopt, false},
      {true, true, 3, std::nullopt, true},
      {true, false, 3, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "include=" << c.include << " present=" << c.present
                                      << " role=" << int(c.role));
    const auto r = device_identity_node_for_role(c.include, c.present ? &identity : nullptr, c.role);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *c.error);
      continue;
    }
    ASSERT_TRUE(r);
    ASSERT_EQ(r->has_value(), c.content);
    if (c.content) {
      EXPECT_EQ(**r, bytes);
    }
  }
}

TEST(OutgoingAttributes, ParticipantNode) {
  const binary::Jid device("123", binary::JidServer::Pn, 0, 3);
  const auto node = enc_participant_node({1, 2, 3}, "pkmsg", device, "image", true);
  EXPECT_EQ(node.tag.view(), "to");
  ASSERT_EQ(node.attrs.size(), 1u);
  EXPECT_EQ(node.attrs[0].value.as_str().str(), "123:3@s.whatsapp.net");
  const auto* children = node.children();
  ASSERT_TRUE(children && children->size() == 1);
  const auto& enc = children->front();
  EXPECT_EQ(attrs_of(enc), (std::vector<std::pair<std::string, std::string>>{
                               {"v", "2"}, {"type", "pkmsg"}, {"mediatype", "image"}, {"decrypt-fail", "hide"}}));
  ASSERT_NE(enc.bytes(), nullptr);
  EXPECT_EQ(*enc.bytes(), (std::vector<std::uint8_t>{1, 2, 3}));

  const auto plain = enc_participant_node({9}, "msg", device, std::nullopt, false);
  EXPECT_EQ(attrs_of(plain.children()->front()),
            (std::vector<std::pair<std::string, std::string>>{{"v", "2"}, {"type", "msg"}}));

  EXPECT_EQ(enc_type_for_ciphertext(libsignal::protocol::MessageKind::PreKey), "pkmsg");
  EXPECT_EQ(enc_type_for_ciphertext(libsignal::protocol::MessageKind::Whisper), "msg");
  EXPECT_EQ(enc_type_for_ciphertext(libsignal::protocol::MessageKind::SenderKey), std::nullopt);
}

}  // namespace
}  // namespace zadazi::messages
