#include "orvalis/runtime_impl/shared_attempts.h"

#include <gtest/gtest.h>

#include <string>

namespace orvalis::runtime_impl {
namespace {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;

TEST(SharedAttemptTable, OneAttemptPerKeyAndAddress) {
  SharedAttemptTable<int> table;
  const Jid alice("15550001111", JidServer::Pn);
  const Jid alice_lid("15550001111", JidServer::Lid);

  auto first = table.join(7, alice);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->key.key, 7u);
  EXPECT_EQ(first->key.jid, alice);
  EXPECT_FALSE(first->state);  // nothing until the creator fills it
  EXPECT_EQ(table.join(7, alice), first);

  // Another key, or another address under the same key, is another attempt.
  EXPECT_NE(table.join(8, alice), first);
  EXPECT_NE(table.join(7, alice_lid), first);
  EXPECT_EQ(table.size(), 3u);

  first->state = 42;
  EXPECT_EQ(table.join(7, alice)->state, 42);  // a later caller sees what the attempt produced
}

using RefreshAttempt = SharedAttempt<std::uint64_t, std::string>;

TEST(JoinRefresh, CallersOfOneGenerationShareOneAttempt) {
  auto slot = std::make_shared<MediaConnRefreshSlot<RefreshAttempt>>();
  auto created = join_refresh<std::string>(slot, 4, 4);
  ASSERT_TRUE(created);
  ASSERT_TRUE(created->owner) << "the creator holds the slot's owner handle";
  EXPECT_EQ(created->attempt->key, 4u);
  EXPECT_EQ(slot->attempt, created->attempt);

  auto joined = join_refresh<std::string>(slot, 4, 4);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->attempt, created->attempt);
  EXPECT_FALSE(joined->owner) << "a joiner gets no owner handle";

  // The creator's end clears the slot; a joiner's copy keeps the attempt alive for itself.
  created->owner.reset();
  EXPECT_EQ(slot->attempt, nullptr);
  EXPECT_EQ(joined->attempt->key, 4u);
}

TEST(JoinRefresh, AnOutdatedGenerationCreatesNothing) {
  auto slot = std::make_shared<MediaConnRefreshSlot<RefreshAttempt>>();
  struct Case {
    std::uint64_t current;
    std::uint64_t asked;
  };
  for (const Case c : {Case{5, 4}, Case{5, 6}, Case{0, 1}}) {
    auto out = join_refresh<std::string>(slot, c.current, c.asked);
    ASSERT_FALSE(out) << c.current << " " << c.asked;
    EXPECT_EQ(out.error(), ConnectionChanged{});
    EXPECT_EQ(slot->attempt, nullptr);
  }
}

TEST(JoinRefresh, ANewGenerationReplacesTheOlderAttempt) {
  auto slot = std::make_shared<MediaConnRefreshSlot<RefreshAttempt>>();
  auto old = join_refresh<std::string>(slot, 1, 1);
  ASSERT_TRUE(old && old->owner);
  auto fresh = join_refresh<std::string>(slot, 2, 2);
  ASSERT_TRUE(fresh && fresh->owner);
  EXPECT_NE(fresh->attempt, old->attempt);
  EXPECT_EQ(slot->attempt, fresh->attempt);
  // The older attempt's owner ending leaves the newer attempt in the slot.
  old->owner.reset();
  EXPECT_EQ(slot->attempt, fresh->attempt);
}

}  // namespace
}  // namespace orvalis::runtime_impl
