// The message row's texts and widths as tables: the timer notice and its durations, the bubble's widest
// width by content, palette and avatar column.
#include "velmora/ui/conversation/message_row.h"

#include <gtest/gtest.h>

namespace velmora::ui::conversation::row_cases {
namespace {

using namespace velmora::ui::conversation;
namespace kind = content::kind;

std::string same(std::string_view s) { return std::string(s); }

TEST(TimerNotice, Wording) {
  EXPECT_EQ(timer_notice_text(same, "You", 0), "You turned off disappearing messages");
  EXPECT_EQ(timer_notice_text(same, "Ann", 86400), "Ann changed the disappearing messages setting to 24 hours");
  EXPECT_EQ(timer_notice_text(same, "Ann", 604800), "Ann changed the disappearing messages setting to 7 days");
  EXPECT_EQ(timer_notice_text(same, "Ann", 7776000), "Ann changed the disappearing messages setting to 90 days");
  EXPECT_EQ(timer_notice_text(same, "Ann", 3600), "Ann changed the disappearing messages setting to 3600s");
  // Durations are translated, the seconds form is not.
  const auto german = [](std::string_view s) -> std::string {
    if (s == "24 hours") return "24 Stunden";
    if (s == "{name} changed the disappearing messages setting to {duration}") return "{name}: {duration}";
    return std::string(s);
  };
  EXPECT_EQ(timer_notice_text(german, "Ann", 86400), "Ann: 24 Stunden");
  EXPECT_EQ(timer_notice_text(german, "Ann", 3600), "Ann: 3600s");
}

TEST(RowWidth, FractionCapAndAvatar) {
  archive::StoredMessage text;
  text.content = kind::Text{"hi", std::nullopt};
  archive::StoredMessage card;
  kind::Interactive i;
  i.card = content::InteractiveCard{};
  i.card->buttons.push_back({});
  card.content = i;
  archive::StoredMessage bare_card;
  kind::Interactive b;
  b.card = content::InteractiveCard{};
  bare_card.content = b;
  struct Case {
    float available;
    const archive::StoredMessage* m;
    bool glass, avatar;
    float want;
  };
  const std::vector<Case> cases{
      {1000, &text, false, false, 560},  {1000, &card, false, false, 920}, {500, &text, false, false, 360},
      {500, &text, true, false, 325},    {500, &card, false, false, 475},  {500, &bare_card, false, false, 360},
      {500, &text, false, true, 324},    {20, &text, false, true, 0},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const auto& c = cases[n];
    EXPECT_FLOAT_EQ(row_max_bubble_width(c.available, *c.m, c.glass, c.avatar), c.want) << n;
  }
}

TEST(RowWidth, AvatarColumnOnlyForIncomingGroupMessages) {
  archive::ChatRow group;
  group.kind = archive::ChatKind{archive::ChatKind::Group};
  archive::ChatRow direct;
  archive::StoredMessage in, out;
  out.from_me = true;
  EXPECT_TRUE(has_avatar_column(group, in));
  EXPECT_FALSE(has_avatar_column(group, out));
  EXPECT_FALSE(has_avatar_column(direct, in));
}

}  // namespace
}  // namespace velmora::ui::conversation::row_cases
