// Sent messages kept for retries, in memory and in a real keyed store file.
#include <gtest/gtest.h>
#include <orvalis/persistence/sender_key_tracking.h>
#include <orvalis/persistence/sent_message_cache.h>

#include <map>

#include "message_schema/message.schema.h"
#include "message_schema/runtime.h"
#include "on_disk.h"
#include "platform/log/testing.h"

namespace orvalis::persistence {
namespace {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::runtime::Task;
namespace logt = platform::log::testing;

message_schema::Message text_message(std::string text) {
  message_schema::Message m;
  m.text = std::move(text);
  return m;
}

const Jid kPn("1555", JidServer::Pn);
const Jid kLid("900", JidServer::Lid);
const Jid kOtherPn("1666", JidServer::Pn);
const Jid kOtherLid("901", JidServer::Lid);
const Jid kUnmappedPn("1777", JidServer::Pn);  // kept under the phone number: no LID is known

class SentOnDisk : public testing::OnDisk {
 protected:
  void SetUp() override {
    OnDisk::SetUp();
    store_ = open_store();
    manager_ = open_manager(store_);
    // Knows 1555 <-> 900 and 1666 <-> 901.
    lid_pn_ = std::make_unique<zadazi::store::LidPnCache>(*rt_, zadazi::store::LidPnCacheSettings{});
    for (const auto& [lid, pn] : {std::pair{"900", "1555"}, std::pair{"901", "1666"}}) {
      auto entry = zadazi::store::LidPnEntry::make(lid, pn, 1, zadazi::store::LearningSource::Usync);
      ASSERT_TRUE(rt_->block_on([](zadazi::store::LidPnCache& c, zadazi::store::LidPnEntry e) -> Task<void> {
        auto guard = co_await c.mapping_lock();
        co_await c.put_mapping(std::move(e), std::nullopt, guard);
      }(*lid_pn_, std::move(entry))));
    }
  }
  void TearDown() override {
    cache_.reset();
    lid_pn_.reset();
    manager_.reset();
    store_.reset();
    OnDisk::TearDown();
  }
  SentMessageCache& make(bool in_memory) {
    SentMessageCacheSettings settings;
    settings.in_memory = in_memory;
    settings.memory.max_capacity = 64;
    cache_ = std::make_unique<SentMessageCache>(*rt_, store_, *lid_pn_, settings);
    return *cache_;
  }
  void keep(const Jid& chat, std::string id, std::string text, std::optional<SentPayload> encoded = std::nullopt) {
    ASSERT_TRUE(rt_->block_on(
        cache_->cache_sent_message(chat, std::move(id), text_message(std::move(text)), std::move(encoded))));
  }
  void settle() { ASSERT_TRUE(rt_->block_on(cache_->settle())); }
  std::shared_ptr<message_schema::Message> take(const Jid& chat, std::string id) {
    auto key = *rt_->block_on(cache_->sent_message_cache_chat(chat, std::move(id)));
    return *rt_->block_on(cache_->take_sent_message(std::move(key)));
  }
  std::optional<store::Bytes> stored(const Jid& chat, std::string_view id) {
    auto row = run(store_->get_sent_message(chat.to_string(), id));
    EXPECT_TRUE(row.has_value());
    return row ? std::move(*row) : std::nullopt;
  }

  std::shared_ptr<sqlite_storage::SqliteStore> store_;
  std::shared_ptr<PersistenceManager> manager_;
  std::unique_ptr<zadazi::store::LidPnCache> lid_pn_;
  std::unique_ptr<SentMessageCache> cache_;
};

// Memory on: the take is answered from memory, the store's copy is cleaned up behind it, and a second take
// (memory and store both empty) finds nothing. Survives the cache being rebuilt: the store row is the copy.
TEST_F(SentOnDisk, TakeAfterKeepReturnsTheMessageOnceAndCleansTheStore) {
  make(true);
  keep(kPn, "m1", "hello");
  settle();
  EXPECT_TRUE(stored(kLid, "m1").has_value()) << "kept under the resolved chat";
  EXPECT_FALSE(stored(kPn, "m1").has_value());

  auto first = take(kPn, "m1");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->text, "hello");
  settle();
  EXPECT_FALSE(stored(kLid, "m1").has_value());
  EXPECT_EQ(take(kPn, "m1"), nullptr);
}

TEST_F(SentOnDisk, AKeptMessageOutlivesTheCacheInTheStore) {
  make(true);
  keep(kOtherPn, "m2", "after restart");
  settle();
  make(true);  // a new process: memory starts empty
  auto again = take(kOtherPn, "m2");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->text, "after restart");
  EXPECT_EQ(take(kOtherPn, "m2"), nullptr) << "the take removed the row";
}

TEST_F(SentOnDisk, UnknownKeyIsAbsentWithoutAWarning) {
  for (bool in_memory : {true, false}) {
    make(in_memory);
    logt::CapturingLogger logger;
    logt::ScopedLogger scope(&logger, platform::log::Level::Debug);
    EXPECT_EQ(take(kPn, "nothing"), nullptr);
    EXPECT_FALSE(rt_->block_on(cache_->peek_sent_payload(kPn, "nothing"))->has_value());
    for (const auto& r : logger.take()) EXPECT_NE(r.level, platform::log::Level::Warn) << r.message;
  }
}

// A payload that no longer decodes in memory: the warning names it and the store's copy answers instead.
TEST_F(SentOnDisk, CorruptPayloadInMemoryFallsBackToTheStore) {
  make(true);
  const std::vector<std::uint8_t> corrupt = {0x0A, 0x05, 'a'};  // a text field longer than what follows
  keep(kUnmappedPn, "m3", "ignored", SentPayload::copy_from(corrupt));
  settle();
  const auto good = message_schema::encode(text_message("from the store"));
  ASSERT_TRUE(run(store_->store_sent_message(kUnmappedPn.to_string(), "m3", store::Bytes::copy_from(good))));

  logt::CapturingLogger logger;
  logt::ScopedLogger scope(&logger, platform::log::Level::Debug);
  auto taken = take(kUnmappedPn, "m3");
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->text, "from the store");
  bool warned = false;
  for (const auto& r : logger.take()) {
    if (r.target == kSenderKeysLogTarget && r.level == platform::log::Level::Warn) {
      EXPECT_EQ(r.message, "Failed to decode cached message for 1777@s.whatsapp.net:m3, trying DB");
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
}

TEST_F(SentOnDisk, CorruptStoredPayloadIsAbsentAndSaysSo) {
  make(false);
  const std::vector<std::uint8_t> corrupt = {0x0A, 0x05, 'a'};
  ASSERT_TRUE(run(store_->store_sent_message(kUnmappedPn.to_string(), "m4", store::Bytes::copy_from(corrupt))));
  logt::CapturingLogger logger;
  logt::ScopedLogger scope(&logger, platform::log::Level::Debug);
  EXPECT_EQ(take(kUnmappedPn, "m4"), nullptr);
  auto logs = logger.take();
  ASSERT_FALSE(logs.empty());
  EXPECT_TRUE(logs.back().message.starts_with("Failed to decode DB message for 1777@s.whatsapp.net:m4: "))
      << logs.back().message;
  EXPECT_FALSE(stored(kUnmappedPn, "m4").has_value()) << "the row was taken";
}

// Memory off: keeping writes the store before it returns; peeks read it and leave it.
TEST_F(SentOnDisk, WithoutMemoryEveryOperationGoesToTheStore) {
  make(false);
  keep(kPn, "m5", "direct");
  EXPECT_TRUE(stored(kLid, "m5").has_value());
  auto peeked = *rt_->block_on(cache_->peek_sent_payload(kLid, "m5"));
  ASSERT_TRUE(peeked.has_value());
  EXPECT_EQ(message_schema::decode<message_schema::Message>(peeked->span())->text, "direct");
  EXPECT_TRUE(stored(kLid, "m5").has_value());
  auto taken = take(kPn, "m5");
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->text, "direct");
}

// The payload in memory is the caller's buffer itself, not a copy.
TEST_F(SentOnDisk, MemoryHoldsTheSharedPayload) {
  make(true);
  const SentPayload encoded = SentPayload::from_vector(message_schema::encode(text_message("shared")));
  keep(kLid, "m6", "shared", encoded);
  auto peeked = *rt_->block_on(cache_->peek_sent_payload(kLid, "m6"));
  ASSERT_TRUE(peeked.has_value());
  EXPECT_EQ(peeked->data(), encoded.data());
  settle();
}

// Finding: through the resolved chat (a phone-number chat whose message was kept under its LID), else once:
// through the chat as given when the resolution changed the server, or through the chat's other identity.
TEST_F(SentOnDisk, FindTriesTheResolvedChatThenOneAlternate) {
  make(true);
  keep(kPn, "f1", "kept under the lid");
  // Kept under the phone number, as before the mapping was known.
  const auto good = message_schema::encode(text_message("under the other identity"));
  ASSERT_TRUE(run(store_->store_sent_message(kOtherPn.to_string(), "f2", store::Bytes::copy_from(good))));
  settle();

  struct Row {
    Jid chat;
    std::string id;
    bool found;
  };
  const Row rows[] = {
      {kPn, "f1", true},         // resolved to the LID key
      {kLid, "f1", true},        // already resolved
      {kOtherLid, "f2", true},   // same server after resolution: the alternate phone number
      {kOtherPn, "f2", true},    // resolution changed the server: the chat as given
      {kOtherLid, "f1", false},  // in neither place
      {kPn, "f2", false},        // in neither place
  };
  for (const auto& row : rows) {
    auto found = *rt_->block_on(cache_->find_sent_payload(row.chat, row.id));
    EXPECT_EQ(found.has_value(), row.found) << row.chat.to_string() << " " << row.id;
  }
  EXPECT_TRUE(stored(kOtherPn, "f2").has_value()) << "finding leaves the row";
}

}  // namespace
}  // namespace orvalis::persistence
