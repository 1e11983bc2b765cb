#include <gtest/gtest.h>

#include <chrono>

#include "archive_fixture.h"

namespace velmora::archive {
namespace {

using testing::ArchiveTest;
using testing::column_texts;
using testing::text_message;

constexpr const char* kGroup = "120363000000000001@g.us";
constexpr const char* kDirect = "15550002@s.whatsapp.net";
constexpr const char* kAnn = "15550003@s.whatsapp.net";
constexpr const char* kBob = "15550004@s.whatsapp.net";

class ReceiptsTest : public ArchiveTest {
 protected:
  void SetUp() override { archive_.emplace(open()); }
  Archive& archive() { return *archive_; }
  void file(StoredMessage m) { ASSERT_THAT(archive().store_message(m), testing::IsOk()); }
  void own_group_message(std::string_view id) {
    file(text_message(kGroup, std::string(id), 1, "hi", true));
    const std::vector<std::string> audience{kAnn, kBob};
    ASSERT_THAT(archive().set_group_audience(kGroup, id, audience), testing::IsOk());
  }
  bool receipt(std::string_view chat, std::string_view who, MessageStatus s, std::int64_t t) {
    auto written = archive().merge_group_receipt(chat, "m", who, s, t);
    EXPECT_THAT(written, testing::IsOk());
    return written && *written;
  }
  StoredMessage stored(std::string_view chat) {
    auto m = archive().message(chat, "m");
    EXPECT_TRUE(m && *m);
    return m && *m ? **m : StoredMessage{};
  }
  std::optional<Archive> archive_;
};

TEST_F(ReceiptsTest, TheMessageReachesWhatEveryAudienceMemberReachedAtTheLatestTime) {
  own_group_message("m");
  receipt(kGroup, kAnn, MessageStatus::Read, 100);
  EXPECT_FALSE(*archive().apply_group_receipts(kGroup, "m")) << "Bob has not delivered yet";
  EXPECT_EQ(stored(kGroup).status, MessageStatus::Sent);
  receipt(kGroup, kBob, MessageStatus::Delivered, 120);
  EXPECT_TRUE(*archive().apply_group_receipts(kGroup, "m"));
  EXPECT_EQ(stored(kGroup).status, MessageStatus::Delivered);
  EXPECT_EQ(stored(kGroup).delivered_at, 120);
  receipt(kGroup, kBob, MessageStatus::Read, 150);
  EXPECT_TRUE(*archive().apply_group_receipts(kGroup, "m"));
  EXPECT_EQ(stored(kGroup).status, MessageStatus::Read);
  EXPECT_EQ(stored(kGroup).read_at, 150);
}

TEST_F(ReceiptsTest, EachMemberKeepsItsHighestStatusAndEarliestTimes) {
  EXPECT_FALSE(receipt(kGroup, kAnn, MessageStatus::Sent, 10)) << "only delivered, read and played count";
  EXPECT_TRUE(receipt(kGroup, kAnn, MessageStatus::Delivered, 80));
  EXPECT_TRUE(receipt(kGroup, kAnn, MessageStatus::Read, 50));
  EXPECT_TRUE(receipt(kGroup, kAnn, MessageStatus::Delivered, 200));
  auto list = archive().message_receipts(kGroup, "m");
  ASSERT_THAT(list, testing::IsOk());
  EXPECT_EQ(*list, (std::vector<MemberReceipt>{{kAnn, false, 50, 50, std::nullopt}}));
  EXPECT_EQ(column_texts(archive().connection(), "SELECT CAST(status AS TEXT) FROM group_receipts"),
            std::vector<std::string>{"4"});
}

TEST_F(ReceiptsTest, NullTimesAreIgnoredAndTheMemberWithoutReceiptsHoldsTheMessage) {
  own_group_message("m");
  const std::vector<ReceiptUpdate> list{{kAnn, MessageStatus::Played, 300}};
  EXPECT_FALSE(*archive().merge_group_receipts(kGroup, "m", list));
  EXPECT_EQ(stored(kGroup).status, MessageStatus::Sent);
  const std::vector<ReceiptUpdate> more{{kBob, MessageStatus::Delivered, 310}};
  EXPECT_TRUE(*archive().merge_group_receipts(kGroup, "m", more));
  const auto m = stored(kGroup);
  EXPECT_EQ(m.status, MessageStatus::Delivered);
  EXPECT_EQ(m.delivered_at, 310);
  auto receipts = archive().message_receipts(kGroup, "m");
  ASSERT_TRUE(receipts && receipts->size() == 2);
  EXPECT_EQ((*receipts)[0].recipient, kAnn) << "ordered by recipient";
  EXPECT_TRUE((*receipts)[0].expected);
}

TEST_F(ReceiptsTest, TheCurrentTimeStandsInOnlyWhenNoMemberHasATime) {
  own_group_message("m");
  ASSERT_TRUE(archive().connection().execute_batch("UPDATE group_receipts SET status = 3"));
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_TRUE(*archive().apply_group_receipts(kGroup, "m"));
  EXPECT_GE(stored(kGroup).delivered_at.value_or(0), before);
}

TEST_F(ReceiptsTest, EarlyReceiptsFoldIntoTheFiledMessageAndThenGo) {
  receipt(kDirect, kDirect, MessageStatus::Delivered, 10);
  receipt(kDirect, kDirect, MessageStatus::Read, 20);
  auto missing = archive().fold_early_receipts(kDirect, "m");
  ASSERT_THAT(missing, testing::IsOk());
  EXPECT_FALSE(*missing) << "the message is not stored yet";
  EXPECT_EQ(archive().message_receipts(kDirect, "m")->size(), 1U);
  // One row per recipient: the delivered time stays 10, the read time is 20.
  file(text_message(kDirect, "m", 5, "hi", true));
  auto folded = archive().fold_early_receipts(kDirect, "m");
  ASSERT_THAT(folded, testing::IsOk());
  ASSERT_TRUE(*folded);
  EXPECT_EQ(**folded, std::pair(MessageStatus::Read, std::int64_t{20}));
  const auto m = stored(kDirect);
  EXPECT_EQ(m.status, MessageStatus::Read);
  EXPECT_EQ(m.delivered_at, 10);
  EXPECT_EQ(m.read_at, 20);
  EXPECT_TRUE(archive().message_receipts(kDirect, "m")->empty());
  EXPECT_FALSE(*archive().fold_early_receipts(kDirect, "m")) << "no rows";
}

TEST_F(ReceiptsTest, OrphanEarlyReceiptsArePrunedAfterADay) {
  receipt(kDirect, kDirect, MessageStatus::Delivered, 10);
  ASSERT_THAT(Archive::prune_orphan_receipts(archive().connection()), testing::IsOk());
  EXPECT_TRUE(archive().message_receipts(kDirect, "m")->empty());
}

TEST_F(ReceiptsTest, AnAudienceIsOnlyKeptForAnOwnStoredMessage) {
  file(text_message(kGroup, "in", 1, "hi", false));
  receipt(kGroup, kAnn, MessageStatus::Delivered, 10);
  const std::vector<std::string> audience{kAnn, kBob};
  auto refused = archive().set_group_audience(kGroup, "in", audience);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(archive().set_group_audience(kGroup, "nowhere", audience)) << "a message not in the archive";
  EXPECT_EQ(column_texts(archive().connection(), "SELECT recipient || ':' || id FROM group_receipts"),
            std::vector<std::string>{std::string(kAnn) + ":m"});
  EXPECT_FALSE(*archive().has_group_audience(kGroup, "in"));

  file(text_message(kGroup, "m", 2, "hi", true));
  ASSERT_THAT(archive().set_group_audience(kGroup, "m", audience), testing::IsOk());
  EXPECT_TRUE(*archive().has_group_audience(kGroup, "m"));
  auto list = archive().message_receipts(kGroup, "m");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<MemberReceipt>{{kAnn, true, 10, std::nullopt, std::nullopt},
                                               {kBob, true, std::nullopt, std::nullopt, std::nullopt}}))
      << "an early receipt joins the audience with its times";
  EXPECT_EQ(*archive().messages_with_receipts(kGroup), std::vector<std::string>{"m"});
}

}  // namespace
}  // namespace velmora::archive
