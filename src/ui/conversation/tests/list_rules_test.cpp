// The message list's decisions as tables: older-history requests, the unread target, height pruning, the
// end of the list and its accessible name.
#include "velmora/ui/conversation/list_rules.h"

#include <gtest/gtest.h>

namespace velmora::ui::conversation::list_cases {
namespace {

using namespace velmora::ui::conversation;

TEST(OlderMessages, DecisionTable) {
  struct Case {
    bool near_top, fits, following;
    OlderHistoryFlags f;
    std::optional<bool> want;
  };
  const OlderHistoryFlags none{};
  const OlderHistoryFlags loading{.loading = true};
  const OlderHistoryFlags exhausted{.archive_exhausted = true};
  const OlderHistoryFlags exhausted_loading{.archive_exhausted = true, .loading = true};
  const OlderHistoryFlags complete{.archive_exhausted = true, .history_complete = true};
  const OlderHistoryFlags only{.explicit_only = true};
  const OlderHistoryFlags only_loading{.loading = true, .explicit_only = true};
  const OlderHistoryFlags only_exhausted{.archive_exhausted = true, .explicit_only = true};
  const OlderHistoryFlags only_pending{.archive_exhausted = true, .explicit_only = true, .explicit_pending = true};
  const OlderHistoryFlags only_complete{.archive_exhausted = true, .explicit_only = true, .history_complete = true};
  const std::vector<Case> cases{
      // fits, X clear
      {false, true, true, none, false},
      {false, true, false, loading, std::nullopt},
      {false, true, false, exhausted, false},
      {false, true, false, exhausted_loading, false},
      {false, true, false, complete, std::nullopt},
      // fits, X set
      {false, true, false, only, false},
      {false, true, false, only_loading, std::nullopt},
      {false, true, false, only_exhausted, std::nullopt},
      // near the top, X clear: explicit when not following
      {true, false, true, none, false},
      {true, false, false, none, true},
      {true, false, false, loading, std::nullopt},
      {true, false, false, exhausted, true},
      {true, false, true, exhausted, false},
      {true, false, false, complete, std::nullopt},
      // near the top, X set, following
      {true, false, true, only, false},
      {true, false, true, only_loading, std::nullopt},
      {true, false, true, only_exhausted, std::nullopt},
      // near the top, X set, not following
      {true, false, false, only, true},
      {true, false, false, only_loading, std::nullopt},
      {true, false, false, only_exhausted, true},
      {true, false, false, only_pending, std::nullopt},
      {true, false, false, only_complete, std::nullopt},
      // neither near the top nor fitting
      {false, false, false, none, std::nullopt},
      {false, false, true, exhausted, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(older_messages_request(c.near_top, c.fits, c.following, c.f), c.want) << i;
  }
}

archive::StoredMessage msg(std::string id, bool from_me = false) {
  archive::StoredMessage m;
  m.id = std::move(id);
  m.from_me = from_me;
  return m;
}

TEST(UnreadTarget, SkipsOwnMessagesCallsAndTimers) {
  // Five unread of which two are call entries: the fifth newest of the others.
  std::vector<archive::StoredMessage> ms{msg("a"), msg("b"), msg("c"), msg("velmora-call-1"), msg("d"),
                                         msg("mine", true), msg("velmora-call-2"), msg("e"), msg("velmora-timer-1")};
  EXPECT_EQ(unread_target_index(ms, 5), 0u);
  EXPECT_EQ(unread_target_index(ms, 2), 4u);
  EXPECT_EQ(unread_target_index(ms, 1), 7u);
  EXPECT_EQ(unread_target_index(ms, 0), 7u);
  EXPECT_EQ(unread_target_index(ms, 6), std::nullopt);
  EXPECT_EQ(unread_target_index({}, 1), std::nullopt);
}

TEST(RowHeights, PrunedOnlyPastTwiceTheMessagesAndSixtyFour) {
  std::vector<archive::StoredMessage> ms;
  for (int i = 0; i < 300; ++i) ms.push_back(msg("m" + std::to_string(i)));
  std::unordered_map<std::string, float> heights;
  for (int i = 0; i < 300; ++i) heights["m" + std::to_string(i)] = 1;
  for (int i = 0; i < 364; ++i) heights["gone" + std::to_string(i)] = 1;
  ASSERT_EQ(heights.size(), 664u);
  EXPECT_FALSE(prune_row_heights(heights, ms));
  heights["gone-more"] = 1;
  EXPECT_TRUE(prune_row_heights(heights, ms));
  EXPECT_EQ(heights.size(), 300u);
  EXPECT_TRUE(heights.contains("m299"));
}

TEST(ListEnd, TwentyFourPointsCountAsTheEnd) {
  EXPECT_TRUE(list_at_end(1000 - 24 - 500, 500, 1000));
  EXPECT_FALSE(list_at_end(1000 - 24.5f - 500, 500, 1000));
  EXPECT_TRUE(list_at_end(0, 500, 100));
}

TEST(ListName, GroupAndDirect) {
  EXPECT_EQ(message_list_description("Ann", false), "Messages with Ann");
  EXPECT_EQ(message_list_description("Family", true), "Messages in Family");
}

}  // namespace
}  // namespace velmora::ui::conversation::list_cases
