// What a message becomes in the archive: one row per kind of message, with the stored content expected
// (or nothing stored), and the side fields read beside it.
#include "worker/internal/classify.h"

#include <gtest/gtest.h>

#include <functional>

#include "message_schema/common.schema.h"
#include "message_schema/context_info.schema.h"
#include "message_schema/control_message.schema.h"
#include "message_schema/media.schema.h"
#include "message_schema/message.schema.h"
#include "message_schema/message_context_info.schema.h"
#include "message_schema/text_message.schema.h"

namespace velmora::backend::worker {
namespace {

namespace ms = message_schema;
namespace k = content::kind;
using settings::MediaKind;

struct Row {
  const char* name;
  std::function<ms::Message()> make;
  std::optional<content::Content> expected;
};

ms::Message with(std::function<void(ms::Message&)> fill) {
  ms::Message m;
  fill(m);
  return m;
}

TEST(Classify, EachKindOfMessageGetsItsStoredContent) {
  const Row rows[] = {
      {"plain text", [] { return with([](auto& m) { m.text = "hi"; }); }, k::Text{"hi", std::nullopt}},
      {"extended text without a link keeps no preview",
       [] {
         return with([](auto& m) {
           auto& t = m.text_message.emplace();
           t.text = "no link here";
           t.preview_title = "A title";
         });
       },
       k::Text{"no link here", std::nullopt}},
      {"extended text with its link's preview",
       [] {
         return with([](auto& m) {
           auto& t = m.text_message.emplace();
           t.text = "look at HTTPS://Example.COM now";
           t.preview_title = "Example";
           t.preview_description = "  ";
         });
       },
       k::Text{"look at HTTPS://Example.COM now", content::LinkPreview{"https://example.com/", "Example", std::nullopt}}},
      {"image with a blank caption",
       [] {
         return with([](auto& m) {
           auto& i = m.image_message.emplace();
           i.caption = " \n ";
           i.mimetype = "image/jpeg";
           i.file_length = 1234;
           i.width = 640;
           i.height = 480;
         });
       },
       k::Image{std::nullopt, content::Media{"image/jpeg", 1234, 640, 480, std::nullopt, std::nullopt}, std::nullopt}},
      {"video and video note: the video wins",
       [] {
         return with([](auto& m) {
           m.video_message.emplace().seconds = 3;
           m.video_message_66.emplace().seconds = 9;
         });
       },
       k::Video{std::nullopt, content::Media{}, 3, false, false}},
      {"video note",
       [] { return with([](auto& m) { m.video_message_66.emplace().gif = true; }); },
       k::Video{std::nullopt, content::Media{}, std::nullopt, true, true}},
      {"document without a name or title",
       [] { return with([](auto& m) { m.document_message.emplace().file_length = 5; }); },
       k::Document{content::Media{"", 5, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, "Document",
                   std::nullopt, std::nullopt}},
      {"sticker whose mime says vector is animated",
       [] {
         return with([](auto& m) {
           auto& s = m.sticker_message.emplace();
           s.mime_type = "application/was";
           s.is_animated = false;
         });
       },
       k::Sticker{content::Media{"application/was", 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, true}},
      {"sticker inside field 74 is a vector sticker",
       [] {
         return with([](auto& m) {
           auto& inner = m.sticker_wrapper_74.emplace().message.emplace();
           inner.sticker_message.emplace().mime_type = "image/webp";
         });
       },
       k::Sticker{content::Media{"application/was", 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, true}},
      {"contact without a name",
       [] { return with([](auto& m) { m.contact_card.emplace().vcard = "BEGIN:VCARD"; }); },
       k::Contact{"Contact", "BEGIN:VCARD"}},
      {"three contacts without a display name",
       [] {
         return with([](auto& m) {
           auto& a = m.contacts_array_message.emplace();
           for (const char* v : {"A", "B", "C"}) a.contacts.emplace_back().vcard = v;
         });
       },
       k::Contact{"3 contacts", "A\nB\nC"}},
      {"poll without a question",
       [] {
         return with([](auto& m) {
           auto& p = m.poll_creation_message_60.emplace();
           p.options.emplace_back().field1 = "yes";
           p.options.emplace_back().field1 = "no";
           p.selectable_count = 1;
         });
       },
       k::Poll{"Poll", {"yes", "no"}, content::PollState{.selectable = 1}}},
      {"location",
       [] {
         return with([](auto& m) {
           auto& l = m.location_message.emplace();
           l.latitude = 1.5;
           l.longitude = -2.5;
           l.name = "Home";
         });
       },
       k::Location{1.5, -2.5, "Home", std::nullopt}},
      {"phone-only placeholder", [] { return with([](auto& m) { m.field80.emplace(); }); },
       k::PhoneOnly{false, false, std::nullopt}},
      {"view-once voice note", [] {
         return with([](auto& m) {
           auto& inner = m.view_once_wrapper_55.emplace().message.emplace();
           inner.audio_message.emplace().ptt = true;
           inner.audio_message->field21 = true;
         });
       },
       k::PhoneOnly{true, false, MediaKind::Voice}},
      {"group invitation", [] { return with([](auto& m) { m.group_invite_message.emplace(); }); },
       k::Unsupported{"group invite"}},
      {"payment", [] { return with([](auto& m) { m.field22.emplace(); }); }, k::Unsupported{"payment"}},
      {"a field no rule names", [] { return with([](auto& m) { m.field113.emplace(); }); }, k::Unsupported{"message"}},
      {"only its message context", [] { return with([](auto& m) { m.message_context_info.emplace().field2 = 1; }); },
       std::nullopt},
      {"poll vote", [] { return with([](auto& m) { m.poll_update_message.emplace(); }); }, std::nullopt},
      {"pin", [] { return with([](auto& m) { m.pin_message_63.emplace(); }); }, std::nullopt},
      {"sealed reaction", [] { return with([](auto& m) { m.enc_addon_message.emplace(); }); }, std::nullopt},
      {"sender-key distribution", [] { return with([](auto& m) { m.field2.emplace(); }); }, std::nullopt},
      {"field 83", [] { return with([](auto& m) { m.field83.emplace(); }); }, std::nullopt},
      {"field 67 without its message", [] { return with([](auto& m) { m.wrapper_67.emplace(); }); }, std::nullopt},
      {"text below the device-sent wrapper and field 67",
       [] {
         return with([](auto& m) {
           auto& sent = m.field31.emplace().message.emplace();
           sent.wrapper_67.emplace().message.emplace().text = "deep";
         });
       },
       k::Text{"deep", std::nullopt}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(classify_message_content(row.make()), row.expected);
  }
}

TEST(Classify, LiveLocationsCarryWhatTheyContinue) {
  ms::Message m;
  auto& l = m.live_location_content.emplace();
  l.latitude = 10;
  l.longitude = 20;
  l.sequence = 7;
  l.context_info.emplace().quoted_message_id = "FIRST";
  auto found = live_location_content(nullptr, m.live_location_content.get());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->second, std::optional<std::string>("FIRST"));
  const auto& live = std::get<k::LiveLocation>(found->first);
  EXPECT_EQ(live.sequence, 7);
  EXPECT_FALSE(live.ended);
  // A location with its live flag is a live location without a sequence.
  ms::LocationMessage loc;
  loc.live = true;
  loc.latitude = 3;
  auto from_location = live_location_content(&loc, nullptr);
  ASSERT_TRUE(from_location);
  EXPECT_EQ(std::get<k::LiveLocation>(from_location->first).sequence, 0);
  EXPECT_FALSE(from_location->second);
  EXPECT_FALSE(live_location_content(nullptr, nullptr));
}

TEST(Classify, SideFieldsComeFromTheContentsContext) {
  ms::Message m;
  auto& t = m.text_message.emplace();
  t.text = "hey @1555";
  auto& c = t.context_info.emplace();
  c.mentioned_jids = {"1555@s.whatsapp.net"};
  c.mention_flags = 1;
  c.forward_count = 2;
  t.field16 = std::string("\xFF\xD8", 2);
  EXPECT_EQ(message_mentioned_ids(m), (std::vector<std::string>{"1555@s.whatsapp.net", "mention-all"}));
  EXPECT_TRUE(message_is_forwarded(m));
  EXPECT_EQ(message_thumbnail(m), (std::vector<std::uint8_t>{0xFF, 0xD8}));

  ms::Message reaction;
  reaction.reaction_message.emplace().key.emplace().id = "TARGET";
  EXPECT_EQ(reaction_target_id(reaction), std::optional<std::string>("TARGET"));
  ms::Message sealed;
  sealed.enc_addon_message.emplace().target_message_key.emplace().id = "SEALED";
  EXPECT_EQ(reaction_target_id(sealed), std::optional<std::string>("SEALED"));
  ms::Message keyless;
  keyless.reaction_message.emplace();
  EXPECT_FALSE(reaction_target_id(keyless));
}

TEST(Classify, TextHelpers) {
  EXPECT_FALSE(non_blank_text(std::string("\u00a0 \u3000\t")));
  EXPECT_EQ(non_blank_text(std::string(" a ")), std::optional<std::string>(" a "));
  EXPECT_EQ(trim_unicode_space("\u2003 👍 \n"), "👍");
  EXPECT_EQ(hex_text_of_first(std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0x0a, 0xff}), "0aff");
  EXPECT_EQ(hex_text_of_first(std::nullopt, std::nullopt), "");
}

}  // namespace
}  // namespace velmora::backend::worker
