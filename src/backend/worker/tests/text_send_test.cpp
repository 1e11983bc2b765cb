// What of a text send and of the early-event buffer stands on its own: the message built from
// the composer's text, mentions, reply and preview; web links; JPEG sizes; the buffer's bounds and order.
#include <gtest/gtest.h>

#include "message_schema/media.schema.h"
#include "message_schema/text_message.schema.h"
#include "worker/internal/early_events.h"
#include "worker/internal/text_message.h"
#include "worker/internal/web_links.h"

namespace velmora::backend::worker {
namespace {

namespace ms = message_schema;
using namespace std::chrono_literals;

TEST(TextMessage, PlainTextGoesAsFieldOneOnly) {
  auto m = build_text_message("hello", std::nullopt, {});
  EXPECT_EQ(m.text, std::optional<std::string>("hello"));
  EXPECT_FALSE(m.text_message);
}

TEST(TextMessage, MentionsAndTheEveryoneMarker) {
  struct Case {
    const char* name;
    std::vector<std::string> mentions;
    std::vector<std::string> ids;
    std::optional<std::uint32_t> flags;
  };
  const Case cases[] = {
      {"only everyone", {"mention-all"}, {}, 1u},
      {"marker and a blank is an id", {"mention-all "}, {"mention-all "}, std::nullopt},
      {"ids and everyone",
       {"1@s.whatsapp.net", "mention-all", "2@s.whatsapp.net"},
       {"1@s.whatsapp.net", "2@s.whatsapp.net"},
       1u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = build_text_message("hi all", std::nullopt, c.mentions);
    ASSERT_TRUE(m.text_message);
    EXPECT_FALSE(m.text);
    EXPECT_EQ(m.text_message->text, std::optional<std::string>("hi all"));
    ASSERT_TRUE(m.text_message->context_info);
    EXPECT_EQ(m.text_message->context_info->mentioned_jids, c.ids);
    EXPECT_EQ(m.text_message->context_info->mention_flags, c.flags);
  }
}

TEST(TextMessage, AReplyNeverAnnouncesEveryoneAgain) {
  ms::ContextInfo quoted_context;
  quoted_context.mention_flags = 3;
  ms::ContextInfo reply;
  reply.quoted_message_id = "Q1";
  auto& quoted = reply.quoted_message.emplace();
  auto& text = quoted.text_message.emplace();
  text.text = "@all come";
  text.context_info = quoted_context;
  reply.mention_flags = 1;
  strip_mention_all(reply);
  EXPECT_FALSE(reply.mention_flags);
  EXPECT_EQ(reply.quoted_message->text_message->context_info->mention_flags, std::optional<std::uint32_t>(2));
  auto m = build_text_message("yes", reply, {});
  ASSERT_TRUE(m.text_message && m.text_message->context_info);
  EXPECT_EQ(m.text_message->context_info->quoted_message_id, std::optional<std::string>("Q1"));
}

TEST(TextMessage, PlaceholderQuotesAreEmptyViewOnceMedia) {
  EXPECT_EQ(placeholder_quoted_media(1).quoted_message->video_message->field20, std::optional<bool>(true));
  auto voice = placeholder_quoted_media(2);
  EXPECT_EQ(voice.quoted_message->audio_message->ptt, std::optional<bool>(true));
  EXPECT_EQ(voice.quoted_message->audio_message->field21, std::optional<bool>(true));
  EXPECT_EQ(placeholder_quoted_media(3).quoted_message->audio_message->ptt, std::optional<bool>(false));
  EXPECT_EQ(placeholder_quoted_media(9).quoted_message->image_message->view_once, std::optional<bool>(true));
}

TEST(TextMessage, APreviewIsKeptOnlyForTheTextsFirstLink) {
  struct Case {
    const char* name;
    std::string text;
    std::string url;
    bool kept;
  };
  const Case cases[] = {
      {"same link", "see https://example.com/a", "https://example.com/a", true},
      {"host case and bare host normalised", "see HTTPS://EXAMPLE.com", "https://example.com/", true},
      {"another link", "see https://example.com/a", "https://example.org/a", false},
      {"second link only", "https://one.example/ and https://two.example/", "https://two.example/", false},
      {"no link in the text", "nothing to see", "https://example.com/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = build_text_message(c.text, std::nullopt, {});
    FetchedLinkPreview preview{c.url, "Title", std::nullopt, std::vector<std::uint8_t>{1, 2, 3}};
    auto kept = attach_link_preview(m, c.text, preview);
    EXPECT_EQ(kept.has_value(), c.kept);
    if (!c.kept) {
      EXPECT_EQ(m.text, std::optional<std::string>(c.text)) << "the text still goes, as plain text";
      continue;
    }
    ASSERT_TRUE(m.text_message);
    EXPECT_FALSE(m.text);
    EXPECT_EQ(m.text_message->text, std::optional<std::string>(c.text));
    EXPECT_EQ(m.text_message->preview_title, std::optional<std::string>("Title"));
    // A thumbnail that does not decode goes without a size.
    EXPECT_EQ(m.text_message->field16, std::optional<std::string>("\x01\x02\x03"));
    EXPECT_FALSE(m.text_message->field24);
    EXPECT_FALSE(m.text_message->field25);
  }
}

TEST(TextMessage, JpegSizesAreReadFromTheFrameHeader) {
  // SOI, an APP0 segment of 4 bytes, SOF0 with height 0x0102 and width 0x0304.
  const std::vector<std::uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xC0, 0x00,
                                       0x0B, 0x08, 0x01, 0x02, 0x03, 0x04, 0x01, 0x01, 0x11, 0x00};
  EXPECT_EQ(jpeg_dimensions(jpeg), (std::pair<std::uint32_t, std::uint32_t>{0x0304, 0x0102}));
  for (std::size_t cut = 0; cut < jpeg.size(); ++cut) {
    EXPECT_FALSE(jpeg_dimensions(std::span(jpeg).first(cut))) << cut;  // never read past the end
  }
}

TEST(WebLinks, FirstLinkAndItsNormalForm) {
  EXPECT_EQ(first_web_link("go to (https://a.example/x), now"), std::optional<std::string>("https://a.example/x"));
  EXPECT_EQ(first_web_link("www.Example.com."), std::optional<std::string>("www.Example.com"));
  EXPECT_FALSE(first_web_link("mailto:me@example.com ftp://x.example"));
  EXPECT_EQ(parse_web_link("HTTP://Example.COM:8080?q=1"), std::optional<std::string>("http://example.com:8080/?q=1"));
  EXPECT_FALSE(parse_web_link("https://user@example.com/"));
  EXPECT_FALSE(parse_web_link("https:///nohost"));
}

ReactionRecord record(std::string sender, std::int64_t at) {
  ReactionRecord r;
  r.chat = "c";
  r.target_id = "m";
  r.sender = std::move(sender);
  r.emoji = "x";
  r.sender_time_ms = at;
  return r;
}

TEST(EarlyEvents, MarksFoldAndKeepTheirBound) {
  EarlyEventBuffer b;
  const auto t0 = WallClock::now();
  b.note_mark("c", "m", 1, t0);
  b.note_mark("c", "m", 0, t0 + 1s);
  ASSERT_EQ(b.marks().size(), 1u);
  EXPECT_EQ(b.take_mark("c", "m"), std::optional<std::uint8_t>(1));
  EXPECT_FALSE(b.take_mark("c", "m"));
  for (int i = 0; i < 513; ++i) b.note_mark("c", std::to_string(i), 2, t0);
  EXPECT_EQ(b.marks().size(), 512u);
  EXPECT_FALSE(b.take_mark("c", "0")) << "the oldest went";
  EXPECT_TRUE(b.take_mark("c", "512"));
}

TEST(EarlyEvents, EntriesAnHourOldArePruned) {
  EarlyEventBuffer b;
  const auto now = WallClock::now();
  // Each note prunes by its own time first.
  b.note_mark("c", "future", 1, now + 60s);
  b.note_mark("c", "old", 1, now - 3600s);
  b.note_mark("c", "young", 1, now - 3599s);
  b.prune(now);
  EXPECT_FALSE(b.take_mark("c", "old"));
  EXPECT_TRUE(b.take_mark("c", "young"));
  EXPECT_TRUE(b.take_mark("c", "future"));
}

TEST(EarlyEvents, RecordsKeepTheNewestPerSenderAndComeBackInSenderTimeOrder) {
  EarlyEventBuffer b;
  b.note_record(record("bob", 300));
  b.note_record(record("amy", 200));
  b.note_record(record("cat", 100));
  auto older = record("bob", 250);
  older.emoji = "older";
  b.note_record(older);  // older than the kept one: ignored
  auto equal = record("amy", 200);
  equal.emoji = "equal";
  b.note_record(equal);  // equal: replaces
  auto other = record("dan", 50);
  other.target_id = "other";
  b.note_record(other);
  auto taken = b.take_records("c", "m");
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].sender, "cat");
  EXPECT_EQ(taken[1].sender, "amy");
  EXPECT_EQ(taken[1].emoji, "equal");
  EXPECT_EQ(taken[2].sender, "bob");
  EXPECT_EQ(taken[2].emoji, "x");
  EXPECT_TRUE(b.take_records("c", "m").empty());
  EXPECT_EQ(b.records().size(), 1u);
}

}  // namespace
}  // namespace velmora::backend::worker
