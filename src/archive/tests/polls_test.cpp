#include <gtest/gtest.h>

#include <limits>

#include "archive_fixture.h"

namespace velmora::archive {
namespace {

using testing::ArchiveTest;
using testing::column_texts;
using testing::kChat;
using testing::text_message;

class PollsTest : public ArchiveTest {
 protected:
  void SetUp() override { archive_.emplace(open()); }
  Archive& archive() { return *archive_; }
  void file(StoredMessage m) { ASSERT_THAT(archive().store_message(m), testing::IsOk()); }
  void file_poll(std::string_view id) {
    auto m = text_message(kChat, std::string(id), 1, "");
    m.content = content::kind::Poll{"Lunch?", {"soup", "salad", "pie"}, {}};
    file(m);
    const std::uint8_t secret[] = {1, 2, 3};
    ASSERT_THAT(archive().insert_poll(kChat, id, "15550001@s.whatsapp.net", secret), testing::IsOk());
  }
  static PollVote vote(std::string_view voter, std::int64_t at, std::string_view update,
                       std::optional<std::vector<std::uint32_t>> choices = std::nullopt) {
    PollVote v{kChat, "p",   std::string(voter), std::string(voter), std::string(update),
               at,    false, std::move(choices), std::nullopt};
    if (!v.choices) v.encrypted = std::vector<std::uint8_t>{7, 7};
    return v;
  }
  bool upsert(const PollVote& v) {
    auto written = archive().upsert_poll_vote(v);
    EXPECT_THAT(written, testing::IsOk());
    return written && *written;
  }
  std::vector<PollVote> votes() {
    auto list = archive().poll_votes(kChat, "p");
    EXPECT_THAT(list, testing::IsOk());
    return list ? *list : std::vector<PollVote>{};
  }
  std::optional<Archive> archive_;
};

TEST_F(PollsTest, TheFirstDefinitionWinsAndTheHistoryMarkIsKept) {
  const std::uint8_t first[] = {1};
  const std::uint8_t second[] = {2};
  ASSERT_THAT(archive().insert_poll(kChat, "p", "a@s.whatsapp.net", first), testing::IsOk());
  ASSERT_THAT(archive().insert_poll(kChat, "p", "b@s.whatsapp.net", second), testing::IsOk());
  auto def = archive().poll_creator_secret(kChat, "p");
  ASSERT_TRUE(def && *def);
  EXPECT_EQ((*def)->first, "a@s.whatsapp.net");
  EXPECT_EQ((*def)->second, std::vector<std::uint8_t>{1});
  EXPECT_FALSE(*archive().poll_creator_secret(kChat, "none"));
  EXPECT_FALSE(*archive().has_poll_history(kChat, "p"));
  ASSERT_THAT(archive().mark_poll_history(kChat, "p"), testing::IsOk());
  ASSERT_THAT(archive().mark_poll_history(kChat, "p"), testing::IsOk());
  EXPECT_TRUE(*archive().has_poll_history(kChat, "p"));
}

TEST_F(PollsTest, ANewerVoteReplacesAndAnOlderOneDoesNot) {
  EXPECT_TRUE(upsert(vote("v", 1000, "A")));
  EXPECT_TRUE(upsert(vote("v", 1000, "B")));
  EXPECT_EQ(votes().at(0).update_id, "B");
  EXPECT_FALSE(upsert(vote("v", 999, "Z")));
  EXPECT_EQ(votes().at(0).update_id, "B");
}

TEST_F(PollsTest, TheSameVoteMayGainItsChoicesButNeverLoseThem) {
  file_poll("p");
  EXPECT_TRUE(upsert(vote("v", 1000, "A")));
  ASSERT_EQ(archive().pending_poll_votes(8)->size(), 1U);
  ASSERT_THAT(archive().mark_poll_vote_attempted(vote("v", 1000, "A")), testing::IsOk());
  EXPECT_TRUE(archive().pending_poll_votes(8)->empty()) << "attempted";
  EXPECT_TRUE(upsert(vote("v", 1000, "A", std::vector<std::uint32_t>{0, 2})));
  EXPECT_EQ(column_texts(archive().connection(), "SELECT choices || ':' || attempted FROM poll_votes"),
            std::vector<std::string>{"[0,2]:0"});
  EXPECT_FALSE(upsert(vote("v", 1000, "A")));
  EXPECT_EQ(votes().at(0).choices, (std::vector<std::uint32_t>{0, 2}));
}

TEST_F(PollsTest, DecryptedChoicesLandOnlyOnTheVoteThatWasDecrypted) {
  file_poll("p");
  EXPECT_TRUE(upsert(vote("v", 1000, "A")));
  const auto taken = archive().pending_poll_votes(8)->at(0);
  EXPECT_TRUE(upsert(vote("v", 2000, "B")));
  const std::uint32_t choice[] = {1};
  EXPECT_FALSE(*archive().set_poll_vote_choices(taken, choice));
  EXPECT_FALSE(votes().at(0).choices);
  const auto newer = archive().pending_poll_votes(8)->at(0);
  EXPECT_TRUE(*archive().set_poll_vote_choices(newer, choice));
  EXPECT_FALSE(*archive().set_poll_vote_choices(newer, choice)) << "it has choices now";
  EXPECT_EQ(votes().at(0).choices, std::vector<std::uint32_t>{1});
}

TEST_F(PollsTest, AnEmptyChoiceIsADecryptedVoteAndAttemptsResetOnReconnect) {
  file_poll("p");
  EXPECT_TRUE(upsert(vote("none", 10, "A", std::vector<std::uint32_t>{})));
  EXPECT_EQ(column_texts(archive().connection(), "SELECT choices FROM poll_votes"), std::vector<std::string>{"[]"});
  EXPECT_TRUE(archive().pending_poll_votes(8)->empty());
  EXPECT_TRUE(upsert(vote("enc", 20, "B")));
  ASSERT_THAT(archive().mark_poll_vote_attempted(vote("enc", 20, "B")), testing::IsOk());
  EXPECT_TRUE(archive().pending_poll_votes(8)->empty());
  ASSERT_THAT(archive().reset_poll_vote_attempts(), testing::IsOk());
  EXPECT_EQ(archive().pending_poll_votes(8)->size(), 1U);
}

TEST_F(PollsTest, PendingVotesNeedTheDefinitionAndThePollMessage) {
  EXPECT_TRUE(upsert(vote("v", 10, "A")));
  EXPECT_TRUE(archive().pending_poll_votes(8)->empty()) << "no definition, no message";
  const std::uint8_t secret[] = {1};
  ASSERT_THAT(archive().insert_poll(kChat, "p", "c@s.whatsapp.net", secret), testing::IsOk());
  EXPECT_TRUE(archive().pending_poll_votes(8)->empty()) << "no message";
  file(text_message(kChat, "p", 1, "not a poll"));
  EXPECT_TRUE(archive().pending_poll_votes(8)->empty()) << "not a poll message";
}

TEST_F(PollsTest, DeletingThePollMessageDeletesItsVotesDefinitionAndMark) {
  file_poll("p");
  EXPECT_TRUE(upsert(vote("v", 10, "A")));
  ASSERT_THAT(archive().mark_poll_history(kChat, "p"), testing::IsOk());
  ASSERT_TRUE(archive().connection().execute_batch("DELETE FROM messages"));
  EXPECT_TRUE(votes().empty());
  EXPECT_FALSE(*archive().poll_creator_secret(kChat, "p"));
  EXPECT_FALSE(*archive().has_poll_history(kChat, "p"));
}

TEST_F(PollsTest, TheAnchorIsTheNextMessageOrTheTimeAfter) {
  file(text_message(kChat, "a", 5, "x"));
  file(text_message(kChat, "b", 5, "x", true));
  file(text_message(kChat, "c", 9, "x"));
  auto first = archive().next_message_after(text_message(kChat, "a", 5, ""));
  ASSERT_THAT(first, testing::IsOk());
  EXPECT_EQ(*first, (MessageAnchor{"b", true, 5}));
  EXPECT_EQ(*archive().next_message_after(text_message(kChat, "c", 9, "")), (MessageAnchor{"", false, 10}));
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(*archive().next_message_after(text_message(kChat, "z", kMax, "")), (MessageAnchor{"", false, kMax}));
}

}  // namespace
}  // namespace velmora::archive
