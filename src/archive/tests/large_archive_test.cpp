#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "archive_fixture.h"
#include "velmora/archive/chat_export.h"

namespace velmora::archive {
namespace {

using testing::ArchiveTest;
using testing::scalar;
namespace fs = std::filesystem;

constexpr int kChats = 1000;
constexpr int kPerChat = 100;
constexpr std::int64_t kBase = 1'700'000'000;

std::string chat_key(int c) { return std::to_string(491000000 + c) + "@s.whatsapp.net"; }
std::string text_of(int c, int i) { return "chat " + std::to_string(c) + " message " + std::to_string(i); }

// Pairs of messages share a second: the first of each pair came from history sync (it has an order), the
// second was filed live (none), so the conversation order is the filing order i.
StoredMessage message_of(int c, int i) {
  StoredMessage m;
  m.chat = chat_key(c);
  m.id = "m" + std::to_string(c) + "-" + std::to_string(i);
  m.from_me = i % 3 == 0;
  m.sender = m.from_me ? "me@s.whatsapp.net" : m.chat;
  m.timestamp = kBase + (i / 2) * 10'000 + c;
  if (i % 2 == 0) m.history_order = 1000 - i;
  m.content = content::kind::Text{text_of(c, i) + (c == 617 && i == 42 ? " with the Needle in it" : ""), std::nullopt};
  m.status = m.from_me ? MessageStatus::Sent : MessageStatus::None;
  return m;
}

TEST_F(ArchiveTest, AHundredThousandMessagesReadBackInOrderAreFoundAndExported) {
  Archive archive = open();
  // Filed in a shuffled order of chats so that insertion order alone cannot explain the reads.
  auto filed = archive.in_batch([&]() -> Result<void> {
    for (int k = 0; k < kChats; ++k) {
      const int c = (k * 7) % kChats;
      TRY(archive.ensure_chat(chat_key(c), "Chat " + std::to_string(c)));
      for (int i = 0; i < kPerChat; ++i) TRY(archive.store_message(message_of(c, i)));
    }
    return {};
  });
  ASSERT_THAT(filed, testing::IsOk());
  ASSERT_EQ(scalar(archive.connection(), "SELECT count(*) FROM messages"), kChats * kPerChat);

  // The chat list: newest activity first, each with its latest message.
  auto chats = archive.chats();
  ASSERT_THAT(chats, testing::IsOk());
  ASSERT_EQ(chats->size(), static_cast<std::size_t>(kChats));
  for (int k = 0; k < kChats; ++k) {
    const int c = kChats - 1 - k;
    const auto& row = (*chats)[k];
    ASSERT_EQ(row.id, chat_key(c));
    ASSERT_EQ(row.last_activity, message_of(c, kPerChat - 1).timestamp);
    ASSERT_TRUE(row.latest);
    ASSERT_EQ(row.latest->preview, text_of(c, kPerChat - 1)) << "the live message of the last second is the latest";
  }

  // Pages of one chat, walked back from the newest: every message once, in conversation order.
  const int c = 321;
  std::vector<std::string> seen;
  std::optional<MessageCursor> cursor;
  for (;;) {
    auto page = archive.messages_before(chat_key(c), cursor, 50);
    ASSERT_THAT(page, testing::IsOk());
    if (page->empty()) break;
    ASSERT_LE(page->size(), 50u);
    std::vector<std::string> ids;
    for (const auto& m : *page) ids.push_back(m.id);
    seen.insert(seen.begin(), ids.begin(), ids.end());
    cursor = MessageCursor{page->front().timestamp, page->front().id};
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kPerChat));
  for (int i = 0; i < kPerChat; ++i) ASSERT_EQ(seen[i], message_of(c, i).id);
  auto first = archive.message(chat_key(c), message_of(c, 7).id);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, message_of(c, 7));

  // Search finds what was filed, across chats and within one.
  auto found = archive.search_messages("needle", 50);
  ASSERT_THAT(found, testing::IsOk());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().id, message_of(617, 42).id);
  auto in_chat = archive.search_chat_messages(chat_key(5), "message 9", std::nullopt, std::nullopt, 81);
  ASSERT_THAT(in_chat, testing::IsOk());
  EXPECT_EQ(in_chat->size(), 11u) << "message 9 and 90 to 99";
  EXPECT_EQ(in_chat->front().id, message_of(5, 99).id) << "newest first";
  EXPECT_TRUE(archive.search_messages("no such words", 50)->empty());

  // Export of a chat gives its texts back, in order.
  const fs::path out = dir_ / "export" / "chat.txt";
  fs::create_directories(out.parent_path());
  std::atomic<bool> cancel{false};
  auto counts = export_chat(archive.connection(), chat_key(c), out, false, cancel, {});
  ASSERT_THAT(counts, testing::IsOk());
  EXPECT_EQ(counts->messages, static_cast<std::uint64_t>(kPerChat));
  std::istringstream lines(velmora_test::read_file(out));
  std::string line;
  for (int header = 0; header < 4; ++header) std::getline(lines, line);
  for (int i = 0; i < kPerChat; ++i) {
    ASSERT_TRUE(std::getline(lines, line));
    ASSERT_EQ(line.substr(line.find(": ", 23) + 2), text_of(c, i)) << line;
    ASSERT_EQ(line.find(message_of(c, i).from_me ? " - You: " : " - 491000321: "), 20u) << line;
  }
  EXPECT_FALSE(std::getline(lines, line));
}

}  // namespace
}  // namespace velmora::archive
