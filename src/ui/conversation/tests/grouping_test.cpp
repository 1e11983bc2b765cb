#include "velmora/ui/conversation/grouping.h"

#include <gtest/gtest.h>

#include "utc_zone.h"

#include <cstdlib>
#include <ctime>

namespace velmora::ui::conversation {
namespace {

namespace kind = content::kind;


constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kNoon = 1'765'972'800;  // 2025-12-17 12:00 UTC, a Wednesday

StoredMessage text(std::string id, std::int64_t t, bool from_me, std::string sender = "a@s.whatsapp.net") {
  StoredMessage m;
  m.chat = "g@g.us";
  m.id = std::move(id);
  m.timestamp = t;
  m.from_me = from_me;
  m.sender = from_me ? "" : std::move(sender);
  m.content = kind::Text{"hello", std::nullopt};
  return m;
}

StoredMessage image(std::string id, std::int64_t t, std::optional<std::string> album = {},
                    std::optional<std::string> caption = {}) {
  StoredMessage m = text(std::move(id), t, false);
  kind::Image i;
  i.caption = std::move(caption);
  i.media.album = std::move(album);
  m.content = i;
  return m;
}

TEST(Grouping, RunsBySenderDirectionDayAndNotice) {
  StoredMessage timer = text("t", kNoon + 20, false);
  timer.content = kind::DisappearingTimer{3600};
  struct Case {
    const char* what;
    StoredMessage previous;
    StoredMessage current;
    bool group;
    Grouping want;
  };
  const Case cases[] = {
      {"same sender continues", text("1", kNoon, false), text("2", kNoon + 5, false), true, {false, false, false}},
      {"other sender starts and names", text("1", kNoon, false), text("2", kNoon + 5, false, "b@s.whatsapp.net"),
       true, {false, true, true}},
      {"own after incoming", text("1", kNoon, false), text("2", kNoon + 5, true), true, {false, true, false}},
      {"incoming after own names", text("1", kNoon, true), text("2", kNoon + 5, false), true, {false, true, true}},
      {"own after own", text("1", kNoon, true), text("2", kNoon + 5, true), true, {false, false, false}},
      {"next day", text("1", kNoon, false), text("2", kNoon + kDay, false), true, {true, true, true}},
      {"after a timer notice", timer, text("2", kNoon + 30, false), true, {false, true, true}},
      {"one-to-one never names", text("1", kNoon, true), text("2", kNoon + 5, false), false, {false, true, false}},
  };
  for (const auto& c : cases) {
    const Grouping g = grouping(&c.previous, c.current, c.group);
    EXPECT_EQ(g.day_separator, c.want.day_separator) << c.what;
    EXPECT_EQ(g.run_start, c.want.run_start) << c.what;
    EXPECT_EQ(g.show_sender, c.want.show_sender) << c.what;
  }
  const Grouping first = grouping(nullptr, text("1", kNoon, false), true);
  EXPECT_TRUE(first.day_separator);
  EXPECT_TRUE(first.run_start);
  EXPECT_TRUE(first.show_sender);
}

TEST(Grouping, DaysAndLabels) {
  EXPECT_FALSE(different_days(kNoon, kNoon + 11 * 3600));
  EXPECT_TRUE(different_days(kNoon, kNoon + 12 * 3600));
  EXPECT_EQ(day_separator_label(kNoon, kNoon + 3600), "Today");
  EXPECT_EQ(day_separator_label(kNoon, kNoon + kDay), "Yesterday");
  EXPECT_EQ(day_separator_label(kNoon, kNoon + 10 * kDay), "17 December 2025");
  EXPECT_EQ(time_of_day(kNoon + 5 * 60), "12:05");
  EXPECT_EQ(chat_list_time_label(kNoon, kNoon + 60), "12:00");
  EXPECT_EQ(chat_list_time_label(kNoon, kNoon + kDay), "Yesterday");
  EXPECT_EQ(chat_list_time_label(kNoon, kNoon + 3 * kDay), "Wednesday");
  EXPECT_EQ(chat_list_time_label(kNoon, kNoon + 30 * kDay), "17/12/2025");
}

TEST(Grouping, Albums) {
  // Three plain images are three rows, four are one album row.
  std::vector<StoredMessage> three{image("1", kNoon), image("2", kNoon + 1), image("3", kNoon + 2)};
  EXPECT_EQ(album_length(three, 0), 1u);
  std::vector<StoredMessage> four = three;
  four.push_back(image("4", kNoon + 3));
  EXPECT_EQ(album_length(four, 0), 4u);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_TRUE(album_joins_previous(four, i)) << i;
  EXPECT_FALSE(album_joins_previous(four, 0));
  // A caption breaks the run at that message.
  std::vector<StoredMessage> broken = four;
  broken[2] = image("3", kNoon + 2, std::nullopt, std::string("look"));
  EXPECT_EQ(album_length(broken, 0), 1u);
  // An album id joins even captioned images; a different id does not.
  std::vector<StoredMessage> explicit_album{image("1", kNoon, "A", std::string("x")), image("2", kNoon, "A"),
                                            image("3", kNoon, "B")};
  EXPECT_EQ(album_length(explicit_album, 0), 2u);
  EXPECT_TRUE(album_joins_previous(explicit_album, 1));
  EXPECT_FALSE(album_joins_previous(explicit_album, 2));
  // A round video note never joins.
  StoredMessage note = image("n", kNoon, "A");
  kind::Video round;
  round.media.album = "A";
  round.note = true;
  note.content = round;
  std::vector<StoredMessage> with_note{image("1", kNoon, "A"), note};
  EXPECT_EQ(album_length(with_note, 0), 1u);
}

TEST(Grouping, HeightGuessAndDivider) {
  EXPECT_FLOAT_EQ(guess_row_height(text("1", kNoon, false), 600, false), 19 + 40);
  EXPECT_FLOAT_EQ(guess_row_height(text("1", kNoon, false), 600, true), 19 + 40 + 36);
  StoredMessage long_text = text("2", kNoon, false);
  // per line: (min(600 x 0.72, 560) - 20) / 7.5 = 54.93; 200 characters take 4 lines.
  long_text.content = kind::Text{std::string(200, 'a'), std::nullopt};
  EXPECT_FLOAT_EQ(guess_row_height(long_text, 600, false), 4 * 19 + 40);
  EXPECT_FLOAT_EQ(guess_row_height(image("3", kNoon), 600, false), 240);
  EXPECT_EQ(unread_divider_text(1), "1 unread message");
  EXPECT_EQ(unread_divider_text(2), "2 unread messages");
}

TEST(Grouping, Descriptions) {
  const SenderLookup name = [](const StoredMessage&) { return std::string("Ann"); };
  StoredMessage in = text("1", kNoon, false);
  EXPECT_EQ(bubble_description(in, name, true, false, false, false), "Ann: hello, 12:00");
  StoredMessage own = text("2", kNoon, true);
  own.status = archive::MessageStatus::Read;
  own.edited = true;
  EXPECT_EQ(bubble_description(own, name, false, false, true, false), "You: hello, 12:00, read, edited, starred");
  // Hidden read receipts tell a one-to-one read as delivered, a group's unchanged.
  EXPECT_EQ(bubble_description(own, name, false, true, false, false), "You: hello, 12:00, delivered, edited");
  EXPECT_EQ(bubble_description(own, name, true, true, false, false), "You: hello, 12:00, read, edited");
  StoredMessage photo = image("3", kNoon);
  EXPECT_NE(bubble_description(photo, name, true, false, false, false).find("Ann: "), std::string::npos);
}

}  // namespace
}  // namespace velmora::ui::conversation
