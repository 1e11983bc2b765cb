#include <gtest/gtest.h>

#include "archive_fixture.h"

namespace velmora::archive {
namespace {

using testing::ArchiveTest;
using testing::column_texts;
using testing::scalar;
using testing::text_message;

constexpr const char* kLid = "777@lid";
constexpr const char* kPn = "15550001@s.whatsapp.net";

class MergeTest : public ArchiveTest {
 protected:
  void SetUp() override {
    archive_.emplace(open());
    ASSERT_THAT(archive().ensure_chat(kLid, "Ann (lid)"), testing::IsOk());
    ASSERT_THAT(archive().ensure_chat(kPn, "15550001"), testing::IsOk());
  }
  Archive& archive() { return *archive_; }
  sql::Connection& db() { return archive().connection(); }
  void file(const StoredMessage& m, std::optional<std::vector<std::uint8_t>> raw = std::nullopt) {
    if (raw) {
      ASSERT_THAT(archive().store_message(m, std::span<const std::uint8_t>(*raw)), testing::IsOk());
    } else {
      ASSERT_THAT(archive().store_message(m), testing::IsOk());
    }
  }
  bool merge() {
    auto changed = archive().merge_lid_chat("777", "15550001");
    EXPECT_TRUE(changed) << changed.error().alternate();
    return changed.value_or(false);
  }
  std::optional<StoredMessage> in_pn(std::string_view id) { return *archive().message(kPn, id); }
  std::int64_t count(const std::string& where) { return scalar(db(), "SELECT COUNT(*) FROM " + where); }
  std::optional<Archive> archive_;
};

TEST_F(MergeTest, LeavesNoTraceOfTheLidChatAndASecondRunChangesNothing) {
  file(text_message(kLid, "a", 10, "only in lid"));
  ASSERT_THAT(archive().save_draft(kLid, "draft", 5), testing::IsOk());
  EXPECT_TRUE(merge());
  ASSERT_TRUE(in_pn("a").has_value());
  EXPECT_EQ(std::get<content::kind::Text>(in_pn("a")->content).text, "only in lid");
  EXPECT_EQ(count("chats WHERE id = '777@lid'"), 0);
  EXPECT_EQ(count("messages WHERE chat = '777@lid'"), 0);
  EXPECT_EQ(column_texts(db(), "SELECT text FROM drafts WHERE chat = '15550001@s.whatsapp.net'"),
            std::vector<std::string>{"draft"});
  EXPECT_EQ(*archive().resolve_lid(kLid), kPn);
  EXPECT_FALSE(merge());
}

TEST_F(MergeTest, AnEditInTheLidChatWinsAndTheHigherStatusStays) {
  auto pn = text_message(kPn, "m", 10, "old", true);
  pn.status = MessageStatus::Read;
  file(pn);
  auto lid = text_message(kLid, "m", 10, "old", true);
  lid.status = MessageStatus::Delivered;
  file(lid);
  ASSERT_THAT(archive().edit_message(kLid, "m", content::kind::Text{"new", std::nullopt},
                                     std::vector<content::MentionRef>{{"1@s.whatsapp.net", "x"}}),
              testing::IsOk());
  EXPECT_TRUE(merge());
  const auto m = in_pn("m");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(std::get<content::kind::Text>(m->content).text, "new");
  EXPECT_TRUE(m->edited);
  EXPECT_EQ(m->mentions.size(), 1U);
  EXPECT_EQ(m->status, MessageStatus::Read);
}

TEST_F(MergeTest, ARevocationOnEitherSideWinsAndUnpinsThePhoneNumberCopy) {
  for (const char* chat : {kLid, kPn}) file(text_message(chat, "m", 10, "hello"));
  ASSERT_THAT(archive().set_message_content(kLid, "m", content::kind::Revoked{}, false), testing::IsOk());
  ASSERT_THAT(archive().upsert_message_pin(kPn, "m", true, 20, 1'000'000, false, kPn), testing::IsOk());
  EXPECT_TRUE(merge());
  EXPECT_TRUE(std::holds_alternative<content::kind::Revoked>(in_pn("m")->content));
  EXPECT_EQ(count("message_pins WHERE id = 'm'"), 0);
}

TEST_F(MergeTest, APlaceholderTakesTheRealCopyWithItsRawBytes) {
  auto placeholder = text_message(kPn, "m", 10, "");
  placeholder.content = content::kind::Unsupported{"unreadable"};
  file(placeholder);
  file(text_message(kLid, "m", 10, "the real text"), std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_TRUE(merge());
  EXPECT_EQ(std::get<content::kind::Text>(in_pn("m")->content).text, "the real text");
  EXPECT_EQ(**archive().raw_message(kPn, "m"), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(MergeTest, AnUnreadableTargetKeepsItsOwnContent) {
  file(text_message(kPn, "m", 10, "pn"));
  file(text_message(kLid, "m", 10, "lid"));
  ASSERT_THAT(archive().edit_message(kLid, "m", content::kind::Text{"lid edited", std::nullopt}, {}), testing::IsOk());
  ASSERT_TRUE(
      db().execute_batch("UPDATE messages SET content = '{\"kind\":\"from-a-newer-build\"}' WHERE chat = "
                         "'15550001@s.whatsapp.net'"));
  EXPECT_TRUE(merge());
  EXPECT_EQ(column_texts(db(), "SELECT content FROM messages WHERE chat = '15550001@s.whatsapp.net'"),
            std::vector<std::string>{R"({"kind":"from-a-newer-build"})"});
  EXPECT_EQ(scalar(db(), "SELECT edited FROM messages WHERE chat = '15550001@s.whatsapp.net'"), 0);
}

TEST_F(MergeTest, RemovalsOnEitherSideHoldForBothChats) {
  ASSERT_THAT(archive().set_meta("me_pn", "1999@s.whatsapp.net"), testing::IsOk());
  for (const char* chat : {kLid, kPn}) {
    file(text_message(chat, "gone-in-pn", 10, "x"));
    file(text_message(chat, "gone-in-lid", 11, "y"));
    file(text_message(chat, "confirmed", 12, "z"));
  }
  ASSERT_THAT(archive().remove_message(kPn, "gone-in-pn"), testing::IsOk());
  ASSERT_THAT(archive().remove_message(kLid, "gone-in-lid"), testing::IsOk());
  ASSERT_THAT(archive().add_pending_removal("1999@s.whatsapp.net", kLid, "confirmed"), testing::IsOk());
  const std::vector<std::string> chats = {kLid};
  ASSERT_THAT(archive().confirm_removal("1999@s.whatsapp.net", chats, "confirmed"), testing::IsOk());
  EXPECT_TRUE(merge());
  EXPECT_EQ(count("messages"), 0);
  EXPECT_EQ(count("message_removals WHERE chat = '777@lid'"), 3);
  EXPECT_EQ(count("message_removals WHERE chat = '15550001@s.whatsapp.net'"), 3);
  EXPECT_EQ(count("pending_message_removals"), 0);
  // Filing again under the LID is still refused.
  file(text_message(kLid, "gone-in-pn", 10, "x"));
  EXPECT_EQ(count("messages"), 0);
}

TEST_F(MergeTest, TheLaterClearTimeHoldsAndOlderLidMessagesStayOut) {
  file(text_message(kLid, "old", 50, "cleared in pn"));
  file(text_message(kLid, "new", 150, "kept"));
  ASSERT_THAT(archive().clear_chat_through(kPn, 100, false), testing::IsOk());
  ASSERT_THAT(archive().clear_chat_through(kLid, 20, false), testing::IsOk());
  EXPECT_TRUE(merge());
  EXPECT_FALSE(in_pn("old").has_value());
  EXPECT_TRUE(in_pn("new").has_value());
  EXPECT_EQ(*archive().chat_removal_through(kPn), 100);

  // A later clearing of the LID chat carries over.
  ASSERT_THAT(archive().ensure_chat(kLid, "Ann"), testing::IsOk());
  ASSERT_THAT(archive().clear_chat_through(kLid, 300, false), testing::IsOk());
  EXPECT_TRUE(merge());
  EXPECT_EQ(*archive().chat_removal_through(kPn), 300);
}

TEST_F(MergeTest, StarsFollowTheNewerChangeAndNeverLandOnRevokedCopies) {
  for (const char* chat : {kLid, kPn}) {
    file(text_message(chat, "unstar", 10, "a"));
    file(text_message(chat, "older", 11, "b"));
    file(text_message(chat, "revoked", 12, "c"));
  }
  ASSERT_THAT(archive().store_star(kPn, "unstar", true, 100, false), testing::IsOk());
  ASSERT_THAT(archive().store_star(kLid, "unstar", false, 200, false), testing::IsOk());
  ASSERT_THAT(archive().store_star(kPn, "older", true, 300, false), testing::IsOk());
  ASSERT_THAT(archive().store_star(kLid, "older", false, 200, false), testing::IsOk());
  ASSERT_THAT(archive().set_message_content(kPn, "revoked", content::kind::Revoked{}, false), testing::IsOk());
  ASSERT_THAT(archive().store_star(kLid, "revoked", true, 400, false), testing::IsOk());
  EXPECT_TRUE(merge());
  EXPECT_EQ(*archive().starred_ids(kPn), std::vector<std::string>{"older"});
}

TEST_F(MergeTest, AFavouriteOfTheLidMovesUnlessThePhoneNumberIsOne) {
  ASSERT_THAT(archive().set_chat_favorite(kLid, true), testing::IsOk());
  EXPECT_TRUE(merge());
  EXPECT_EQ(column_texts(db(), "SELECT chat FROM favorites"), std::vector<std::string>{kPn});
  EXPECT_EQ(count("favorite_changes WHERE chat = '777@lid'"), 0);

  // Nothing else under the LID: the favourite stays the phone number's and nothing counts as changed.
  ASSERT_THAT(archive().set_chat_favorite(kLid, true), testing::IsOk());
  EXPECT_FALSE(merge());
  EXPECT_EQ(column_texts(db(), "SELECT chat FROM favorites"), std::vector<std::string>{kPn});
}

TEST_F(MergeTest, DatedSettingsTakeTheLaterChangeAndChatStateTheLargerValue) {
  ASSERT_THAT(archive().set_pinned(kLid, true, 500), testing::IsOk());
  ASSERT_THAT(archive().set_pinned(kPn, false, 400), testing::IsOk());
  ASSERT_THAT(archive().set_archived(kPn, true, 900), testing::IsOk());
  ASSERT_THAT(archive().set_archived(kLid, false, 800), testing::IsOk());
  ASSERT_THAT(archive().set_unread_count(kLid, 4), testing::IsOk());
  EXPECT_TRUE(merge());
  const auto chat = *archive().chat(kPn);
  ASSERT_TRUE(chat.has_value());
  EXPECT_TRUE(chat->pinned);
  EXPECT_TRUE(chat->archived);
  EXPECT_EQ(chat->unread, 4U);
  EXPECT_EQ(chat->name, "Ann (lid)");
  EXPECT_EQ(scalar(db(), "SELECT pin_updated_at FROM chats WHERE id = '15550001@s.whatsapp.net'"), 500);
  EXPECT_EQ(scalar(db(), "SELECT archive_updated_at FROM chats WHERE id = '15550001@s.whatsapp.net'"), 900);
}

TEST_F(MergeTest, ReactionsOfOnePersonUnderTwoAddressesBecomeOne) {
  ASSERT_TRUE(db().execute_batch("INSERT INTO lids (lid, pn) VALUES ('888', '15550002')"));
  auto target = text_message(kPn, "m", 10, "x");
  target.reactions = {{"15550002@s.whatsapp.net", false, "👍"}};
  file(target);
  auto source = text_message(kLid, "m", 10, "x");
  source.reactions = {{"888@lid", false, "❤"}, {"15550003@s.whatsapp.net", false, "😮"}};
  file(source);
  auto pairs = archive().differing_copies(kLid, kPn);
  ASSERT_TRUE(pairs);
  ASSERT_EQ(pairs->size(), 1U);
  ASSERT_THAT(archive().reconcile_copies(kPn, *pairs, true), testing::IsOk());
  const auto m = in_pn("m");
  ASSERT_EQ(m->reactions.size(), 2U);
  EXPECT_EQ(m->reactions[0].emoji, "👍");
  EXPECT_EQ(m->reactions[1].sender, "15550003@s.whatsapp.net");
}

constexpr const char* kList = "123456@broadcast";
constexpr const char* kBob = "15550002@s.whatsapp.net";

StoredMessage from_sender(std::string chat, std::string id, std::int64_t t, std::string sender) {
  auto m = text_message(std::move(chat), std::move(id), t, "hi " + sender);
  m.sender = std::move(sender);
  return m;
}

TEST_F(MergeTest, TheBroadcastSplitMovesIncomingMessagesAndKeepsPendingDeletions) {
  ASSERT_THAT(archive().ensure_chat(kList, "List"), testing::IsOk());
  file(from_sender(kList, "a1", 10, kPn));
  file(from_sender(kList, "b1", 20, kBob));
  file(from_sender(kList, "b2", 30, kBob));
  ASSERT_THAT(archive().set_unread_count(kList, 2), testing::IsOk());
  ASSERT_THAT(archive().add_pending_removal("1999@s.whatsapp.net", kList, "b2"), testing::IsOk());
  ASSERT_THAT(archive().upsert_message_pin(kList, "b1", true, 50, 1'000'000, false, kBob), testing::IsOk());
  ASSERT_THAT(archive().store_star(kList, "b1", true, 60, false), testing::IsOk());

  auto senders = archive().broadcast_chat_senders();
  ASSERT_TRUE(senders);
  EXPECT_EQ(*senders, (std::vector<std::pair<std::string, std::string>>{{kList, kPn}, {kList, kBob}}));

  const std::vector<BroadcastMove> moves = {{kPn, kPn, "Ann"}, {kBob, kBob, "Bob"}};
  auto split = archive().split_broadcast_chat(kList, moves);
  ASSERT_TRUE(split) << split.error().alternate();
  EXPECT_EQ(*split, (std::pair<std::int64_t, std::int64_t>{2, 1}));
  const auto b1 = *archive().message(kBob, "b1");
  ASSERT_TRUE(b1.has_value());
  EXPECT_EQ(b1->sender, kBob);
  EXPECT_EQ(*archive().broadcast_list(kBob, "b1"), std::optional<std::string>(kList));
  EXPECT_TRUE(archive().message(kList, "b2")->has_value());
  EXPECT_EQ(count("message_pins"), 0);
  EXPECT_EQ(*archive().starred_ids(kBob), std::vector<std::string>{"b1"});
  // One of the two unread messages moved to Bob, whose chat counts it; the list keeps the rest.
  EXPECT_EQ((*archive().chat(kBob))->unread, 1U);
  EXPECT_EQ((*archive().chat(kList))->unread, 1U);
  EXPECT_EQ((*archive().chat(kList))->last_activity, 30);

  // Once the pending deletion is gone the last message moves and the list chat goes.
  ASSERT_THAT(archive().drop_pending_removal(kList, "b2"), testing::IsOk());
  split = archive().split_broadcast_chat(kList, moves);
  ASSERT_TRUE(split);
  EXPECT_EQ(*split, (std::pair<std::int64_t, std::int64_t>{1, 0}));
  EXPECT_FALSE((*archive().chat(kList)).has_value());
}

TEST_F(MergeTest, ABroadcastListWithAnOwnMessageStays) {
  ASSERT_THAT(archive().ensure_chat(kList, "List"), testing::IsOk());
  file(from_sender(kList, "in", 10, kBob));
  file(text_message(kList, "out", 20, "mine", true));
  EXPECT_TRUE(archive().broadcast_chat_senders()->empty());
  const std::vector<BroadcastMove> moves = {{kBob, kBob, "Bob"}};
  EXPECT_EQ(*archive().split_broadcast_chat(kList, moves), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(count("messages WHERE chat = '123456@broadcast'"), 2);
  EXPECT_FALSE((*archive().chat(kBob)).has_value());
}

}  // namespace
}  // namespace velmora::archive
