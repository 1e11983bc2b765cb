// The plain-text record of a message, the kind markers, the suggestion trigger test, album starts and the pin
// notice's text, as tables of cases.
#include "velmora/ui/conversation/plain_text.h"

#include <gtest/gtest.h>

#include "utc_zone.h"

#include <cstdlib>
#include <ctime>

#include "velmora/ui/conversation/album_notices.h"
#include "velmora/ui/conversation/grouping.h"

namespace velmora::ui::conversation::plain_cases {
using namespace velmora::ui::conversation;
namespace {

namespace kind = content::kind;


constexpr std::int64_t kPhotoTime = 1'741'943'100;  // 2025-03-14 09:05 UTC
constexpr std::int64_t kDay = 86400;
const std::string kMe = "999@s.whatsapp.net";

std::string sender_name(std::string_view a, const std::optional<std::string>& push) {
  if (a == "111@s.whatsapp.net") return "Ann";
  if (a == "222@s.whatsapp.net") return "Bob";
  if (a == kMe) return "You";
  return push ? "~" + *push : std::string(a);
}
std::string participant_name(std::string_view a) { return a == kMe ? "Me Myself" : sender_name(a, std::nullopt); }

StoredMessage from_ann(content::Content c, std::int64_t t = kPhotoTime) {
  StoredMessage m;
  m.chat = "g@g.us";
  m.id = "m1";
  m.sender = "111@s.whatsapp.net";
  m.timestamp = t;
  m.content = std::move(c);
  return m;
}

MessagePlainText record(const StoredMessage& m, std::string text = {}) {
  return quote_plain_text(m, std::move(text), {}, sender_name, participant_name);
}

TEST(PlainText, HeadAndMarkerOfAPhoto) {
  const auto r = record(from_ann(kind::Image{}));
  EXPECT_EQ(r.head, "[9:05, 3/14/2025] Ann: ");
  EXPECT_EQ(r.marker, "[photo]");
  EXPECT_EQ(r.reactions, "");
  EXPECT_FALSE(r.reply);
}

TEST(PlainText, OwnMessageNamesTheUserThroughTheParticipantResolver) {
  auto m = from_ann(kind::Text{"hi", std::nullopt});
  m.from_me = true;
  m.sender = kMe;
  const auto r = record(m, "hi");
  EXPECT_EQ(r.head, "[9:05, 3/14/2025] Me Myself: ");
  EXPECT_EQ(r.text, "hi");
  EXPECT_FALSE(r.marker);
}

TEST(PlainText, TimeOutsideTheYearRangeLeavesTheBracketsEmpty) {
  EXPECT_EQ(record(from_ann(kind::Text{}, 400'000'000'000)).head, "[] Ann: ");
}

TEST(PlainText, KindMarkers) {
  kind::Audio voice{.media = {}, .seconds = 65, .voice_note = true, .waveform = {}};
  kind::Audio long_voice = voice;
  long_voice.seconds = 600;
  kind::Audio bare_voice = voice;
  bare_voice.seconds.reset();
  kind::Interactive card_with_image;
  card_with_image.card = content::InteractiveCard{};
  card_with_image.card->carousel.push_back(content::InteractiveCard{});
  card_with_image.card->carousel.back().image = content::Media{};
  kind::Interactive plain_card;
  plain_card.card = content::InteractiveCard{};
  kind::LiveLocation ended;
  ended.ended = true;
  const std::vector<std::pair<content::Content, std::optional<std::string>>> cases{
      {kind::Image{}, "[photo]"},
      {kind::Video{.caption = {}, .media = {}, .seconds = {}, .gif = true, .note = false}, "[GIF]"},
      {kind::Video{}, "[video]"},
      {kind::Audio{}, "[audio]"},
      {voice, "[voice message, 1:05]"},
      {long_voice, "[voice message, 10:00]"},
      {bare_voice, "[voice message]"},
      {kind::Document{.media = {}, .file_name = "a.pdf", .caption = {}, .pages = {}}, "[document: a.pdf]"},
      {kind::Sticker{}, "[sticker]"},
      {kind::StickerPack{.name = "Cats", .publisher = {}, .count = 0, .caption = {}}, "[sticker pack: Cats]"},
      {kind::Location{}, "[location]"},
      {kind::LiveLocation{}, "[live location]"},
      {ended, "[live location ended]"},
      {kind::Contact{"Cy", ""}, "[contact: Cy]"},
      {kind::Poll{.question = "Lunch?", .options = {}, .state = {}}, "[poll: Lunch?]"},
      {card_with_image, "[photo]"},
      {plain_card, std::nullopt},
      {kind::Text{}, std::nullopt},
      {kind::Revoked{}, std::nullopt},
      {kind::DisappearingTimer{}, std::nullopt},
      {kind::Unsupported{}, std::nullopt},
      {kind::PhoneOnly{}, std::nullopt},
      {kind::Call{}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(kind_marker(cases[i].first), cases[i].second) << i;
}

TEST(PlainText, ReactionsInStoredOrder) {
  auto m = from_ann(kind::Text{});
  m.reactions = {{"111@s.whatsapp.net", false, "\U0001F44D"}, {"222@s.whatsapp.net", false, "\u2764"}};
  EXPECT_EQ(record(m).reactions, " (\U0001F44D Ann, \u2764 Bob)");
  // The user's own reaction is named by the sender resolver.
  m.reactions = {{kMe, true, "\U0001F602"}};
  EXPECT_EQ(record(m).reactions, " (\U0001F602 You)");
}

TEST(PlainText, ReplyKeepsFortyEightCharacters) {
  auto m = from_ann(kind::Text{});
  m.quoted = content::Quoted{};
  m.quoted->sender = "222@s.whatsapp.net";
  const std::string exact(48, 'a');
  m.quoted->summary = exact;
  EXPECT_EQ(record(m).reply, "(replying to Bob: \"" + exact + "\")");
  m.quoted->summary = exact + "\u00e9";
  EXPECT_EQ(record(m).reply, "(replying to Bob: \"" + exact + "\u2026\")");
  // Characters, not bytes.
  std::string wide;
  for (int i = 0; i < 48; ++i) wide += "\u00e9";
  m.quoted->summary = wide;
  EXPECT_EQ(record(m).reply, "(replying to Bob: \"" + wide + "\")");
  // The stored name wins over the resolver.
  m.quoted->sender_name = "Robert";
  m.quoted->summary = "ok";
  EXPECT_EQ(record(m).reply, "(replying to Robert: \"ok\")");
}

TEST(PlainText, ReplyNamesMentionsOfTheUser) {
  auto m = from_ann(kind::Text{});
  m.quoted = content::Quoted{};
  m.quoted->sender = "222@s.whatsapp.net";
  m.quoted->summary = "hey @999 and @9990, *look*";
  m.quoted->mentions = {{"999", kMe}};
  EXPECT_EQ(record(m).reply, "(replying to Bob: \"hey @Me Myself and @9990, look\")");
}

TEST(PlainText, TranscriptLineJoinsThePieces) {
  auto m = from_ann(kind::Image{});
  m.reactions = {{"222@s.whatsapp.net", false, "\u2764"}};
  auto r = record(m, "caption");
  EXPECT_EQ(transcript_line(r, r.text), "[9:05, 3/14/2025] Ann: [photo] caption (\u2764 Bob)");
  EXPECT_EQ(transcript_line(r, ""), "[9:05, 3/14/2025] Ann: [photo] (\u2764 Bob)");
  m = from_ann(kind::Text{});
  m.quoted = content::Quoted{};
  m.quoted->sender = "222@s.whatsapp.net";
  m.quoted->summary = "q";
  r = record(m, "a");
  EXPECT_EQ(transcript_line(r, r.text), "[9:05, 3/14/2025] Ann: (replying to Bob: \"q\") a");
}

TEST(PlainText, MarkupIsRemovedOnlyWhereItPairs) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"*bold* _it_ ~gone~", "bold it gone"},
      {"a*b*c", "a*b*c"},
      {"2 * 3 * 4", "2 * 3 * 4"},
      {"```code here```", "code here"},
      {"*unclosed", "*unclosed"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(markup_plain_text(in, {}, participant_name), out) << in;
}

TEST(TriggerBeforeCursor, Table) {
  struct Case {
    std::string text;
    std::size_t caret;
    char32_t trigger;
    TriggerMatch want;
  };
  const std::vector<Case> cases{
      {"hi @", 4, U'@', {true, 3}},
      {"hi@", 3, U'@', {false, 0}},
      {"@", 1, U'@', {true, 0}},
      {"a :", 3, U':', {true, 2}},
      {"@", 0, U'@', {false, 0}},
      {"hi @", 99, U'@', {true, 3}},
      {"hi @x", 5, U'@', {false, 0}},
      {"\u00e9@", 2, U'@', {false, 0}},
      {"\u0663@", 2, U'@', {false, 0}},
      {"\u00e9 @", 3, U'@', {true, 3}},
      {"(:", 2, U':', {true, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(trigger_before_cursor(c.text, c.caret, c.trigger), c.want) << c.text;
}

StoredMessage photo(std::string id, std::int64_t t, std::optional<std::string> album = {}) {
  StoredMessage m = from_ann(kind::Image{}, t);
  m.id = std::move(id);
  std::get<kind::Image>(m.content).media.album = std::move(album);
  return m;
}

std::vector<std::size_t> starts(const std::vector<StoredMessage>& ms, bool selection = false) {
  return album_group_starts(ms, selection);
}

TEST(AlbumJoins, LoosePhotosNeedFourInARow) {
  std::vector<StoredMessage> ms{photo("1", kPhotoTime), photo("2", kPhotoTime + 1), photo("3", kPhotoTime + 2)};
  EXPECT_EQ(starts(ms), (std::vector<std::size_t>{0, 1, 2}));
  ms.push_back(photo("4", kPhotoTime + 3));
  EXPECT_EQ(starts(ms), (std::vector<std::size_t>{0}));
  // Selection mode splits every album.
  EXPECT_EQ(starts(ms, true), (std::vector<std::size_t>{0, 1, 2, 3}));
  // A caption breaks the run, and so does local midnight.
  auto captioned = ms;
  std::get<kind::Image>(captioned[2].content).caption = "x";
  EXPECT_EQ(starts(captioned), (std::vector<std::size_t>{0, 1, 2, 3}));
  auto midnight = ms;
  const std::int64_t next_day = (kPhotoTime / kDay + 1) * kDay;
  midnight[2].timestamp = next_day;
  midnight[3].timestamp = next_day + 1;
  EXPECT_EQ(starts(midnight), (std::vector<std::size_t>{0, 1, 2, 3}));
}

TEST(AlbumJoins, ExplicitAlbumsNeedTheSameSideSenderAndDay) {
  std::vector<StoredMessage> same{photo("1", kPhotoTime, "A"), photo("2", kPhotoTime, "A")};
  EXPECT_TRUE(album_joins_previous(same, 1));
  EXPECT_FALSE(album_joins_previous(same, 0));
  EXPECT_FALSE(album_joins_previous(same, 2));
  auto other_sender = same;
  other_sender[1].sender = "222@s.whatsapp.net";
  EXPECT_FALSE(album_joins_previous(other_sender, 1));
  auto sent = same;
  sent[1].from_me = true;
  EXPECT_FALSE(album_joins_previous(sent, 1));
  auto other_album = same;
  std::get<kind::Image>(other_album[1].content).media.album = "B";
  EXPECT_FALSE(album_joins_previous(other_album, 1));
  // A round video note never joins, even with the album id.
  auto note = same;
  note[1].content = kind::Video{.caption = {}, .media = {.mime = {}, .size = 0, .width = {}, .height = {},
                                                          .album = "A", .path = {}},
                                .seconds = {}, .gif = false, .note = true};
  EXPECT_FALSE(album_joins_previous(note, 1));
  auto video = note;
  std::get<kind::Video>(video[1].content).note = false;
  EXPECT_TRUE(album_joins_previous(video, 1));
  // Dateless times join only a dateless neighbour.
  auto dateless = same;
  dateless[1].timestamp = 400'000'000'000'000;
  EXPECT_FALSE(album_joins_previous(dateless, 1));
  dateless[0].timestamp = 400'000'000'000'001;
  EXPECT_TRUE(album_joins_previous(dateless, 1));
  auto only_previous_dateless = same;
  only_previous_dateless[0].timestamp = 400'000'000'000'000;
  EXPECT_FALSE(album_joins_previous(only_previous_dateless, 1));
}

TEST(PinnedNotice, Wording) {
  const Translate same = [](std::string_view s) { return std::string(s); };
  const NameLookup name = [](std::string_view s) { return s == "111@s.whatsapp.net" ? "Ann" : "?"; };
  archive::PinnedMessageRow pin;
  pin.by_me = true;
  pin.sender = "111@s.whatsapp.net";
  EXPECT_EQ(pinned_notice_text(pin, same, name), "You pinned a message");
  pin.by_me = false;
  EXPECT_EQ(pinned_notice_text(pin, same, name), "Ann pinned a message");
  pin.sender.clear();
  EXPECT_EQ(pinned_notice_text(pin, same, name), "A message was pinned");
  // The template is translated before the name goes in.
  const Translate upper = [](std::string_view s) { return s == "{} pinned a message" ? "{} hat fixiert" : ""; };
  pin.sender = "111@s.whatsapp.net";
  EXPECT_EQ(pinned_notice_text(pin, upper, name), "Ann hat fixiert");
}

}  // namespace
}  // namespace velmora::ui::conversation::plain_cases
