#include <gtest/gtest.h>

#include <algorithm>

#include "archive_fixture.h"

namespace velmora::archive {
namespace {

using testing::ArchiveTest;
using testing::kChat;
using testing::text_message;

class PinsTest : public ArchiveTest {
 protected:
  void SetUp() override {
    archive_.emplace(open());
    ASSERT_THAT(archive_->ensure_chat(kChat, "Ann"), testing::IsOk());
  }
  Archive& archive() { return *archive_; }
  void file(StoredMessage m) { ASSERT_THAT(archive().store_message(m), testing::IsOk()); }
  bool pin(std::string_view id, bool pinned, std::int64_t at, std::int64_t expires = 1000) {
    auto written = archive().upsert_message_pin(kChat, id, pinned, at, expires, false, "s@s.whatsapp.net");
    EXPECT_THAT(written, testing::IsOk());
    return written && *written;
  }
  std::vector<std::string> active(std::int64_t now = 50) {
    auto ids = archive().active_pin_ids(kChat, now);
    EXPECT_THAT(ids, testing::IsOk());
    if (!ids) return {};
    std::ranges::sort(*ids);
    return *ids;
  }
  std::optional<Archive> archive_;
};

TEST_F(PinsTest, RevokedAndRemovedMessagesCannotBePinnedButCanBeUnpinned) {
  auto revoked = text_message(kChat, "r", 1, "x");
  revoked.content = content::kind::Revoked{};
  file(revoked);
  EXPECT_FALSE(pin("r", true, 10));
  EXPECT_TRUE(active().empty());
  EXPECT_TRUE(pin("r", false, 10)) << "an unpin skips the checks";

  file(text_message(kChat, "gone", 2, "x"));
  ASSERT_THAT(archive().remove_message(kChat, "gone"), testing::IsOk());
  EXPECT_FALSE(pin("gone", true, 10));
}

TEST_F(PinsTest, APinOfAMessageNotStoredCountsButIsNotListed) {
  EXPECT_TRUE(pin("absent", true, 10));
  EXPECT_EQ(active(), std::vector<std::string>{"absent"});
  auto list = archive().pinned_messages(kChat, 50);
  ASSERT_THAT(list, testing::IsOk());
  EXPECT_TRUE(list->empty());
}

TEST_F(PinsTest, TheNewestChangeWinsAndTiesGoToTheLaterWrite) {
  file(text_message(kChat, "m", 1, "x"));
  EXPECT_TRUE(pin("m", false, 100));
  EXPECT_FALSE(pin("m", true, 90)) << "an older pin loses to the stored unpin";
  EXPECT_TRUE(active().empty());
  EXPECT_TRUE(pin("m", true, 100)) << "the same time replaces";
  EXPECT_EQ(active(), std::vector<std::string>{"m"});
}

TEST_F(PinsTest, AtMostThreeActivePinsNewestFirstAndTheLimit) {
  for (const auto* id : {"a", "b", "c", "d"}) file(text_message(kChat, id, 1, id));
  EXPECT_TRUE(pin("a", true, 10));
  EXPECT_TRUE(pin("b", true, 20));
  EXPECT_TRUE(pin("c", true, 30));
  EXPECT_TRUE(pin("d", true, 40));
  EXPECT_EQ(active(), (std::vector<std::string>{"b", "c", "d"}));
  for (const auto* id : {"b", "c", "d"}) EXPECT_FALSE(*archive().pin_limit_reached(kChat, 50, id)) << id;
  EXPECT_TRUE(*archive().pin_limit_reached(kChat, 50, "a"));
  EXPECT_TRUE(*archive().pin_limit_reached(kChat, 50, "new"));

  auto list = archive().pinned_messages(kChat, 50);
  ASSERT_THAT(list, testing::IsOk());
  std::vector<std::string> ids;
  for (const auto& row : *list) ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"d", "c", "b"}));
}

TEST_F(PinsTest, SameTimesGoLaterRowFirstAndAPinEndsAtItsExpiry) {
  for (const auto* id : {"a", "b"}) file(text_message(kChat, id, 1, id));
  EXPECT_TRUE(pin("a", true, 10, 60));
  EXPECT_TRUE(pin("b", true, 10, 1000));
  auto list = archive().pinned_messages(kChat, 50);
  ASSERT_TRUE(list && list->size() == 2);
  EXPECT_EQ((*list)[0].id, "b");
  EXPECT_EQ(active(60), std::vector<std::string>{"b"}) << "expires_at equal to now is over";
  EXPECT_FALSE(*archive().pin_limit_reached(kChat, 60, "x"));
}

TEST_F(PinsTest, TheListFillsEveryFieldAndShowsUnreadableContentAsUnsupported) {
  auto mine = text_message(kChat, "mine", 7, "hello");
  mine.from_me = true;
  file(mine);
  ASSERT_THAT(archive().upsert_message_pin(kChat, "mine", true, 20, 900, true, "me@s.whatsapp.net"), testing::IsOk());
  ASSERT_TRUE(archive().connection().execute_batch(
      "INSERT INTO messages (chat, id, sender, from_me, timestamp, content) VALUES ('" + std::string(kChat) +
      "', 'bad', 's', 0, 8, '{\"kind\":\"no such kind\"}')"));
  EXPECT_TRUE(pin("bad", true, 10));
  auto list = archive().pinned_messages(kChat, 50);
  ASSERT_THAT(list, testing::IsOk());
  ASSERT_EQ(list->size(), 2U);
  EXPECT_EQ((*list)[0], (PinnedMessageRow{kChat, "mine", 20, 900, content_preview_with_caption(mine.content), true, 7,
                                          true, "me@s.whatsapp.net"}));
  EXPECT_EQ((*list)[1].preview, content_preview_with_caption(content::kind::Unsupported{"pinned"}));
  EXPECT_EQ((*list)[1].sender, "s@s.whatsapp.net");
  EXPECT_FALSE((*list)[1].by_me);
}

}  // namespace
}  // namespace velmora::archive
