// The one-line summary of mutations: groups by operation and action, the largest first, at most twelve,
// and only known action names written out.
#include "zadazi/appstate/summary.h"

#include <gtest/gtest.h>

namespace zadazi::appstate {
namespace {

Mutation m(SyncdOperation op, std::vector<std::string> index) {
  Mutation out;
  out.operation = op;
  out.index = std::move(index);
  return out;
}
Mutation set(std::string action) { return m(SyncdOperation::SET, {std::move(action), "x"}); }

TEST(MutationSummary, GroupsByOperationAndAction) {
  EXPECT_EQ(summarize_mutations({}), "");
  const std::vector<Mutation> ms = {set("pin_v1"), m(SyncdOperation::REMOVE, {"archive"}), set("pin_v1"),
                                    set("pin_v1")};
  EXPECT_EQ(summarize_mutations(ms), "SET pin_v1\u00d73, REMOVE archive");
}

TEST(MutationSummary, UnknownAndMissingActionsArePlaceholders) {
  EXPECT_EQ(summarize_mutations(std::vector<Mutation>{set("my secret chat"), m(SyncdOperation::SET, {})}),
            "SET <unknown-command>, SET <no-command>");
  EXPECT_EQ(summarize_mutations(std::vector<Mutation>{set("one"), set("two")}), "SET <unknown-command>\u00d72");
  EXPECT_EQ(summarize_mutations(std::vector<Mutation>{set("Pin_v1")}), "SET <unknown-command>");
  EXPECT_TRUE(is_known_action("bb_pro_pending_customer_base_action"));
  EXPECT_TRUE(is_known_action("pin"));
  EXPECT_FALSE(is_known_action("PIN"));
  EXPECT_FALSE(is_known_action(""));
}

TEST(MutationSummary, TwelveGroupsAtMostThenTheHiddenCount) {
  const std::vector<std::string> names = {"pin",       "nux",       "lock",      "mute",     "star",
                                          "pin_v1",    "archive",   "contact",   "call_log", "sentinel",
                                          "clearChat", "favorites", "label_jid", "note_edit"};
  std::vector<Mutation> ms;
  for (const auto& n : names) ms.push_back(set(n));
  EXPECT_EQ(summarize_mutations(ms),
            "SET pin, SET nux, SET lock, SET mute, SET star, SET pin_v1, SET archive, SET contact, SET call_log, "
            "SET sentinel, SET clearChat, SET favorites, \u2026 +2 more");
}

TEST(MutationSummary, ALargeGroupRanksFirstWhereverItBegins) {
  std::vector<Mutation> ms = {set("pin"), set("mute"), set("star")};
  for (int i = 0; i < 5; ++i) ms.push_back(m(SyncdOperation::REMOVE, {"label_edit", std::to_string(i)}));
  EXPECT_EQ(summarize_mutations(ms), "REMOVE label_edit\u00d75, SET pin, SET mute, SET star");
}

}  // namespace
}  // namespace zadazi::appstate
