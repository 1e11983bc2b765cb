// The spoken texts of message rows: the parts in order with the empty ones dropped, the normaliser, the
// placeholder filler, reactions, download states, albums and content by kind.
#include "velmora/ui/conversation/message_description.h"

#include <gtest/gtest.h>

namespace velmora::ui::conversation::a11y {
namespace {

namespace kind = content::kind;
const Texts en{};

TEST(MessageDescription, PartsInOrderEmptyOnesDropped) {
  EXPECT_EQ(message_description(en, {}), "");
  MessageDescriptionParts p;
  p.day_label = "Today";
  p.notices = {"You pinned a message"};
  p.unread = true;
  p.sender = "~ Anna";
  p.body = "  hello \n  world ";
  p.time = "14:05";
  p.status = "read";
  p.quote = std::pair{std::string("~Bo"), std::string("\u258E\u258Equoted  text")};
  p.forwarded = p.edited = p.starred = p.pinned = true;
  p.reactions = {{"\U0001F44D", 2}, {"\u2764\uFE0F", 1}};
  p.download = " downloading ";
  EXPECT_EQ(message_description(en, p),
            "Today, You pinned a message, Unread, Anna, hello world, 14:05, read, replying to Bo: quoted text, "
            "forwarded, edited, starred, pinned, reactions: \U0001F44D 2, \u2764\uFE0F 1, downloading");
  MessageDescriptionParts lone;
  lone.sender = "~";
  lone.body = "\u258E \u2022 \u258E";
  lone.time = "09:00";
  EXPECT_EQ(message_description(en, lone), "09:00");
}

TEST(SpeechText, WhiteSpaceBarsAndBullets) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"  a\t\tb \u00A0 c\u3000d  ", "a b c d"},
      {"\u258E\u258Equote line", "quote line"},
      {"\u2022 item \u2022", "item"},
      {"\u2022\u2022 two", "\u2022\u2022 two"},
      {"x\u2028y\u2029z\u202Fw", "x y z w"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(speech_text(c.in), c.out) << c.in;
}

TEST(FillPlaceholders, KnownNamesOnlyTheRestVerbatim) {
  const std::pair<std::string_view, std::string_view> pairs[] = {{"name", "Anna"}, {"name", "second"}, {"n", "3"}};
  struct Case {
    std::string_view templ, out;
  };
  const Case cases[] = {
      {"Hi {name}, {n} new", "Hi Anna, 3 new"},
      {"reactions: {reactions}", "reactions: {reactions}"},
      {"open { brace", "open { brace"},
      {"{{name}}", "{Anna}"},
      {"no braces", "no braces"},
      {"{name", "{name"},
  };
  for (const auto& c : cases) EXPECT_EQ(fill_placeholders(c.templ, pairs), c.out) << c.templ;
}

TEST(StatusWord, ByStatusByte) {
  const std::optional<std::string> words[] = {std::nullopt, "sending", "sent",     "delivered",
                                              "read",       "played",  "not sent", std::nullopt};
  for (std::uint8_t s = 0; s < 8; ++s) EXPECT_EQ(status_word(en, s), words[s]) << int(s);
  EXPECT_EQ(status_word(en, 255), std::nullopt);
}

TEST(GroupReactions, FirstAppearanceKeepsTheOrder) {
  const std::vector<content::Reaction> r = {
      {"a", false, "\U0001F44D"}, {"b", false, "\u2764\uFE0F"}, {"c", true, "\U0001F44D"}};
  EXPECT_EQ(group_reactions(r), (std::vector<ReactionTally>{{"\U0001F44D", 2}, {"\u2764\uFE0F", 1}}));
  EXPECT_TRUE(group_reactions({}).empty());
}

TEST(DownloadStateText, ByAttachmentAndState) {
  const content::Content image = kind::Image{std::nullopt, {}, std::nullopt};
  content::Content local = image;
  std::get<kind::Image>(local).media.path = "/tmp/x.jpg";
  using S = MediaDownload::State;
  EXPECT_EQ(download_state_text(en, image, {S::None, ""}, true), std::nullopt);
  EXPECT_EQ(download_state_text(en, image, {S::None, ""}, false), "not downloaded");
  EXPECT_EQ(download_state_text(en, image, {S::Downloading, ""}, false), "downloading");
  EXPECT_EQ(download_state_text(en, image, {S::Failed, "  timed out \n"}, false), "timed out");
  EXPECT_EQ(download_state_text(en, image, {S::Failed, " \t "}, false), "download failed");
  EXPECT_EQ(download_state_text(en, local, {S::Failed, "x"}, false), std::nullopt);
  EXPECT_EQ(download_state_text(en, kind::Text{"hi", std::nullopt}, {S::None, ""}, false), std::nullopt);
}

TEST(AlbumDescription, CountsAndCaptions) {
  const std::vector<std::string> none;
  EXPECT_EQ(album_description(en, 1, 2, none), "1 photo, 2 videos");
  EXPECT_EQ(album_description(en, 0, 3, none), "3 videos");
  const std::vector<std::string> captions = {"", "beach", "sun"};
  EXPECT_EQ(album_description(en, 2, 1, captions), "2 photos, 1 video, beach, sun");
}

TEST(ContentDescription, ByKind) {
  kind::Video gif;
  gif.gif = true;
  gif.seconds = 65;
  kind::Video note;
  note.note = true;
  note.seconds = 600;
  kind::Video plain;
  kind::Audio voice;
  voice.voice_note = true;
  voice.seconds = 7;
  kind::Document doc;
  doc.file_name = "report.pdf";
  kind::Poll one{"Lunch?", {"Pizza"}, {}};
  kind::Poll zero{"Empty?", {}, {}};
  kind::LiveLocation ended;
  ended.ended = true;
  kind::PhoneOnly once_photo;
  once_photo.once = settings::MediaKind::Photo;
  kind::PhoneOnly once_any;
  once_any.view_once = true;
  kind::Call missed;
  missed.status = settings::CallStatus::Missed;
  kind::Call busy;
  busy.video = true;
  busy.status = settings::CallStatus::Busy;
  struct Case {
    const char* name;
    content::Content content;
    std::string_view text;
    std::string_view out;
  };
  const Case cases[] = {
      {"text", kind::Text{"hi", std::nullopt}, "hi *there*", "hi *there*"},
      {"image", kind::Image{}, "caption", "Photo, caption"},
      {"image without caption", kind::Image{}, "", "Photo"},
      {"gif", gif, "", "GIF, 1:05"},
      {"note", note, "", "Video message, 10:00"},
      {"video without length", plain, "c", "Video, c"},
      {"voice", voice, "", "Voice message, 0:07"},
      {"audio", kind::Audio{}, "", "Audio"},
      {"document", doc, "see", "Document, report.pdf, see"},
      {"sticker", kind::Sticker{}, "", "Sticker"},
      {"pack", kind::StickerPack{"Cats", "me", 3, std::nullopt}, "", "Sticker pack, Cats"},
      {"location", kind::Location{1, 2, std::string("Home"), std::nullopt}, "", "Location, Home"},
      {"live ended", ended, "", "Live location ended"},
      {"live", kind::LiveLocation{}, "", "Live location"},
      {"contact", kind::Contact{"Anna", "BEGIN:VCARD"}, "", "Contact, Anna"},
      {"poll of one", one, "", "Poll: Lunch?, 1 option"},
      {"poll of none", zero, "", "Poll: Empty?, 0 options"},
      {"revoked", kind::Revoked{}, "", "This message was deleted"},
      {"timer", kind::DisappearingTimer{86400}, "", "Disappearing messages, 1 day"},
      {"unsupported", kind::Unsupported{"poll_v3"}, "", "Unsupported message (poll_v3)"},
      {"phone live", kind::PhoneOnly{false, true, std::nullopt}, "", "Live location"},
      {"view once photo", once_photo, "", "View once photo"},
      {"view once", once_any, "", "View once message"},
      {"phone", kind::PhoneOnly{}, "", "Message on your phone"},
      {"missed call", missed, "", "Missed voice call"},
      {"busy video call", busy, "", "Video call, Busy"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_description(en, c.content, c.text), c.out) << c.name;
}

TEST(MessageListLabel, GroupsAndOthers) {
  EXPECT_EQ(message_list_label(en, "~ Team  chat", true), "Messages in Team chat");
  EXPECT_EQ(message_list_label(en, "Anna", false), "Messages with Anna");
}

}  // namespace
}  // namespace velmora::ui::conversation::a11y
