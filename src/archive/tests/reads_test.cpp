#include <gtest/gtest.h>

#include "archive_fixture.h"

namespace velmora::archive {
namespace {

using testing::ArchiveTest;
using testing::text_message;

using testing::kChat;

class ReadsTest : public ArchiveTest {
 protected:
  void SetUp() override { archive_.emplace(open()); }
  Archive& archive() { return *archive_; }
  void raw(const std::string& sql) { ASSERT_TRUE(archive().connection().execute_batch(sql)) << sql; }
  void file(StoredMessage m) { ASSERT_THAT(archive().store_message(m), testing::IsOk()); }
  std::vector<std::string> ids(const Result<std::vector<StoredMessage>>& page) {
    std::vector<std::string> out;
    EXPECT_TRUE(page);
    if (page) {
      for (const auto& m : *page) out.push_back(m.id);
    }
    return out;
  }
  std::optional<Archive> archive_;
};

TEST_F(ReadsTest, DamagedColumnsFallBackAndNeverFailTheRead) {
  raw("INSERT INTO messages (chat, id, sender, from_me, timestamp, content, status, quoted, reactions, mentions) "
      "VALUES ('c', 'bad', 's', 0, 1, '{\"kind\":\"text\",\"text\":\"x\"} trailing', 9, '{\"id\":', 'not json', '{}'),"
      "       ('c', 'neg', 's', 0, 2, '{\"kind\":\"text\",\"text\":\"ok\"}', -1, NULL, '[]', '[]'),"
      "       ('c', 'failed', 's', 1, 3, '{\"kind\":\"text\",\"text\":\"ok\"}', 6, NULL, '[]', '[]')");
  auto bad = archive().message("c", "bad");
  ASSERT_TRUE(bad && *bad);
  EXPECT_EQ((*bad)->content, content::Content(content::kind::Unsupported{"unreadable"}));
  EXPECT_EQ((*bad)->status, MessageStatus::None);
  EXPECT_FALSE((*bad)->quoted);
  EXPECT_TRUE((*bad)->reactions.empty());
  EXPECT_EQ((*bad)->timestamp, 1);
  EXPECT_EQ((**archive().message("c", "neg")).status, MessageStatus::None);
  EXPECT_EQ((**archive().message("c", "failed")).status, MessageStatus::Failed);
}

TEST_F(ReadsTest, AContentOfTheWrongStorageClassFailsTheWholePage) {
  raw("INSERT INTO messages (chat, id, sender, from_me, timestamp, content) VALUES ('c', 'ok', 's', 0, 1, "
      "'{\"kind\":\"text\",\"text\":\"x\"}'), ('c', 'blob', 's', 0, 2, x'7b7d')");
  EXPECT_FALSE(archive().message("c", "blob"));
  EXPECT_FALSE(archive().messages_before("c", std::nullopt, 10));
}

TEST_F(ReadsTest, PagesFollowTheConversationOrder) {
  // Equal times: history-ordered messages first by their order, then local ones in filing order.
  auto local1 = text_message(kChat, "local1", 100, "x");
  auto hist9 = text_message(kChat, "hist9", 100, "x");
  hist9.history_order = 9;
  auto hist2 = text_message(kChat, "hist2", 100, "x");
  hist2.history_order = 2;
  auto local2 = text_message(kChat, "local2", 100, "x");
  file(text_message(kChat, "early", 50, "x"));
  file(local1);
  file(hist9);
  file(hist2);
  file(local2);
  file(text_message(kChat, "late", 200, "x"));
  file(text_message("other@s.whatsapp.net", "elsewhere", 150, "x"));

  EXPECT_EQ(ids(archive().messages_before(kChat, std::nullopt, 100)),
            (std::vector<std::string>{"early", "hist2", "hist9", "local1", "local2", "late"}));
  EXPECT_EQ(ids(archive().messages_before(kChat, std::nullopt, 2)), (std::vector<std::string>{"local2", "late"}));
  EXPECT_EQ(ids(archive().messages_before(kChat, MessageCursor{100, "local1"}, 10)),
            (std::vector<std::string>{"early", "hist2", "hist9"}));
  EXPECT_EQ(ids(archive().messages_before(kChat, MessageCursor{100, "unknown"}, 10)),
            std::vector<std::string>{"early"});
  EXPECT_TRUE(ids(archive().messages_before(kChat, std::nullopt, 0)).empty());
  EXPECT_EQ(ids(archive().messages_between(kChat, 50, MessageCursor{200, "late"}, 2)),
            (std::vector<std::string>{"early", "hist2"}));
}

TEST_F(ReadsTest, FirstMessageSkipsLocalCallAndTimerEntries) {
  file(text_message(kChat, "velmora-timer-1", 1, "x"));
  file(text_message(kChat, "velmora-call-1", 2, "x"));
  EXPECT_FALSE(*archive().first_message(kChat));
  file(text_message(kChat, "real", 3, "x"));
  EXPECT_EQ((**archive().first_message(kChat)).id, "real");
  EXPECT_EQ(*archive().latest_message_id_from(kChat, "15550001@s.whatsapp.net"), std::optional<std::string>("real"));
  EXPECT_FALSE(*archive().raw_message(kChat, "real"));
  EXPECT_FALSE(*archive().raw_message(kChat, "nope"));
}

TEST_F(ReadsTest, MediaFilesListEveryAttachmentPath) {
  raw("INSERT INTO messages (chat, id, sender, from_me, timestamp, content) VALUES "
      "('c', 'photo', 's', 0, 1, "
      "'{\"kind\":\"image\",\"media\":{\"path\":\"/m/p.jpg\"},\"motion\":{\"path\":\"/m/p.mp4\"}}'),"
      "('c', 'text', 's', 0, 2, '{\"kind\":\"text\",\"text\":\"x\"}')");
  auto files = archive().media_files("m.chat = ?1", [](sql::Statement& s) { s.bind_text("c"); });
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<std::filesystem::path>{"/m/p.jpg", "/m/p.mp4"}));
  auto none = archive().media_files("m.chat = ?1", [](sql::Statement& s) { s.bind_text("nobody"); });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace velmora::archive
