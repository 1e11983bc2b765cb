// The report gate, the publication of the account's state, the chat-lock recovery's outcomes, the chat
// views answered from the archive, the labels of keys, and the moves a learned address pair makes.
#include "message_schema/message_context_info.schema.h"
#include "worker_state_fixture.h"

namespace velmora::backend::worker::testing {
namespace {

namespace k = content::kind;
using R = WorkerReport;

archive::StoredMessage message_at(const std::string& chat, std::string id, std::int64_t t, std::string text) {
  archive::StoredMessage m;
  m.chat = chat;
  m.id = std::move(id);
  m.sender = chat;
  m.timestamp = t;
  m.content = k::Text{std::move(text), std::nullopt};
  return m;
}

struct Gate : WorkerState {
  void SetUp() override {
    WorkerState::SetUp();
    w->initial_state_published = false;
    w->chat_lock_known = false;
    w->wake = [this] { ++wakes; };
  }
  std::size_t wakes = 0;
};

TEST_F(Gate, BeforePublicationChatReportsAreDroppedAndOthersPass) {
  report(*w, R{R::Drafts{}});
  report(*w, R{R::ChatMediaChanged{kAlice}});
  EXPECT_EQ(wakes, 0u);
  EXPECT_TRUE(take().empty());
  report(*w, R{R::Toast{"t"}});
  report(*w, R{R::Notice{"n"}});
  report(*w, R{R::HistoryStatus{false}});
  auto passed = take();
  EXPECT_EQ(wakes, 3u);
  ASSERT_EQ(passed.size(), 3u);
  EXPECT_TRUE(std::get<R::HistoryStatus>(passed[2].payload).loading) << "loading until published";
  publish_initial_state(*w);
  (void)take();
  report(*w, R{R::HistoryStatus{false}});
  report(*w, R{R::Drafts{}});
  auto after = take();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_FALSE(std::get<R::HistoryStatus>(after[0].payload).loading);
}

TEST_F(Gate, EveryGatedKindIsHeldAndNoOther) {
  // By number, as the window knows them.
  const std::set<unsigned> gated{0, 1, 10, 11, 12, 15, 16, 17, 18, 19, 20, 21, 23, 25, 30, 31, 32, 33, 75, 76, 77};
  const R samples[] = {R{R::BlockList{}},
                       R{R::Batch{}},
                       R{R::Chats{}},
                       R{R::Labels{}},
                       R{R::Drafts{}},
                       R{R::StarredMessages{}},
                       R{R::ChatSearchResults{}},
                       R{R::ChatMediaChanged{}},
                       R{R::ChatUpdated{}},
                       R{R::PinnedMessages{}},
                       R{R::ChatMessagesChanged{}},
                       R{R::MessageUpdated{}},
                       R{R::ChatActivity{}},
                       R{R::ContactsChanged{}},
                       R{R::SearchResults{}},
                       R{R::ChatState{}},
                       R{R::ChatOpened{}},
                       R{R::StarsChanged{}},
                       R{R::MessageRemoved{}},
                       R{R::Toast{}},
                       R{R::LinkState{}},
                       R{R::OwnProfile{}},
                       R{R::SendRefused{}},
                       R{R::HistoryProgress{}}};
  for (const auto& r : samples) {
    const auto number = static_cast<unsigned>(r.kind());
    EXPECT_EQ(r.held_until_published(), gated.contains(number)) << number;
  }
}

TEST_F(Gate, PublicationSendsTheWholeStateAndReplaysDeferredPagesOnce) {
  ASSERT_TRUE(w->archive.ensure_chat(kAlice, "Alice"));
  ASSERT_TRUE(w->archive.store_message(message_at(kAlice, "M1", kT0, "first")));
  load_chat_page(*w, kAlice, std::nullopt);
  load_chat_page(*w, kAlice, std::nullopt);
  EXPECT_EQ(w->deferred_view_requests.size(), 1u);
  EXPECT_TRUE(take().empty());
  publish_initial_state(*w);
  auto rs = take();
  EXPECT_FALSE(of<R::OwnProfile>(rs).empty());
  EXPECT_FALSE(of<R::ContactsChanged>(rs).empty());
  EXPECT_FALSE(of<R::Chats>(rs).empty());
  ASSERT_EQ(of<R::BlockList>(rs).size(), 1u);
  EXPECT_EQ(of<R::BlockList>(rs)[0]->failure, 2);
  EXPECT_EQ(of<R::StarredMessages>(rs).size(), 1u);
  ASSERT_EQ(of<R::ChatMessagesChanged>(rs).size(), 1u) << "two equal requests, carried out once";
  EXPECT_EQ(of<R::ChatMessagesChanged>(rs)[0]->messages.at(0).id, "M1");
  publish_initial_state(*w);
  EXPECT_TRUE(take().empty()) << "once per run";
}

TEST_F(Gate, ChatLockRecoveryOutcomes) {
  // A failed attempt publishes with the toast once, and backs off 30, 60, 120, 240, 480, then 900 s.
  const std::int64_t expected[] = {30, 60, 120, 240, 480, 900, 900};
  for (std::int64_t delay : expected) {
    w->chat_lock_in_flight = true;
    const auto before = Clock::now();
    finish_chat_lock_recovery(*w, ChatLockOutcome{w->reset_generation, false, false});
    const auto wait = std::chrono::duration_cast<std::chrono::seconds>(w->chat_lock_next_attempt - before).count();
    EXPECT_GE(wait, delay - 1);
    EXPECT_LE(wait, delay);
    EXPECT_FALSE(w->chat_lock_in_flight);
  }
  EXPECT_TRUE(w->initial_state_published);
  EXPECT_EQ(of<R::Toast>(take()).size(), 1u);
  // A late answer of an older generation changes nothing; the current one marks the state known.
  finish_chat_lock_recovery(*w, ChatLockOutcome{w->reset_generation + 1, true, true});
  EXPECT_FALSE(w->chat_lock_known);
  finish_chat_lock_recovery(*w, ChatLockOutcome{w->reset_generation, true, true});
  EXPECT_TRUE(w->chat_lock_known);
  EXPECT_EQ(w->archive.meta("chat_privacy_ready_v1").value(), std::optional<std::string>("complete"));
}

TEST_F(Gate, TheDeadlinePublishesWithTheToast) {
  w->chat_lock_deadline = Clock::now() - std::chrono::seconds(1);
  check_chat_lock_deadline(*w);
  EXPECT_TRUE(w->initial_state_published);
  auto rs = take();
  ASSERT_EQ(of<R::Toast>(rs).size(), 1u);
  EXPECT_EQ(of<R::Toast>(rs)[0]->text,
            "Couldn't confirm which chats are locked on your phone yet. Chats locked there may appear until they "
            "sync.");
  // A success after that is recorded but publishes nothing further.
  finish_chat_lock_recovery(*w, ChatLockOutcome{w->reset_generation, true, true});
  EXPECT_TRUE(w->chat_lock_known);
  EXPECT_TRUE(take().empty());
}

using Views = WorkerState;

TEST_F(Views, APageHoldsSixtyMessagesAndTellsWhetherOlderOnesExist) {
  ASSERT_TRUE(w->archive.ensure_chat(kAlice, "Alice"));
  for (int i = 0; i < 60; ++i)
    ASSERT_TRUE(w->archive.store_message(message_at(kAlice, "M" + std::to_string(i), kT0 + i, "x")));
  load_chat_page(*w, kAlice, std::nullopt);
  auto page = of<R::ChatMessagesChanged>(take());
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0]->messages.size(), 60u);
  EXPECT_TRUE(page[0]->archive_exhausted);
  ASSERT_TRUE(w->archive.store_message(message_at(kAlice, "M60", kT0 + 60, "x")));
  load_chat_page(*w, kAlice, std::nullopt);
  auto again = of<R::ChatMessagesChanged>(take());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]->messages.size(), 60u);
  EXPECT_EQ(again[0]->messages.front().id, "M1");
  EXPECT_FALSE(again[0]->archive_exhausted);
  // An older page from a cursor.
  load_chat_page(*w, kAlice, archive::MessageCursor{kT0 + 1, "M1"});
  auto older = of<R::ChatMessagesChanged>(take());
  ASSERT_EQ(older.size(), 1u);
  EXPECT_TRUE(older[0]->older);
  ASSERT_EQ(older[0]->messages.size(), 1u);
  EXPECT_EQ(older[0]->messages[0].id, "M0");
}

TEST_F(Views, ASearchReportsEightyAndWhetherThereIsMore) {
  ASSERT_TRUE(w->archive.ensure_chat(kAlice, "Alice"));
  for (int i = 0; i < 81; ++i)
    ASSERT_TRUE(
        w->archive.store_message(message_at(kAlice, "S" + std::to_string(i), kT0 + i, "needle " + std::to_string(i))));
  search_chat_messages(*w, kAlice, "NEEDLE", std::nullopt, std::nullopt);
  auto found = of<R::ChatSearchResults>(take());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->messages.size(), 80u);
  EXPECT_TRUE(found[0]->more);
  EXPECT_EQ(found[0]->messages.front().id, "S80") << "newest first";
  search_chat_messages(*w, kAlice, "needle", kT0 + 1, std::nullopt);
  auto bounded = of<R::ChatSearchResults>(take());
  ASSERT_EQ(bounded.size(), 1u);
  EXPECT_EQ(bounded[0]->messages.size(), 80u);
  EXPECT_FALSE(bounded[0]->more);
  EXPECT_EQ(bounded[0]->from, std::optional<std::int64_t>(kT0 + 1));
}

TEST_F(Views, OpeningAChatAnswersItsPageStarsAndPinsAndSubscribesOnce) {
  ASSERT_TRUE(w->archive.ensure_chat(kAlice, "Alice"));
  ASSERT_TRUE(w->archive.store_message(message_at(kAlice, "M1", kT0, "x")));
  const auto now = unix_now();
  ASSERT_TRUE(w->archive.upsert_message_pin(kAlice, "M1", true, now - 10, now, false, kAlice));
  open_chat(*w, kAlice, std::nullopt);
  open_chat(*w, kAlice, std::nullopt);
  auto rs = take();
  EXPECT_EQ(of<R::ChatMessagesChanged>(rs).size(), 2u);
  EXPECT_EQ(of<R::ChatOpened>(rs).size(), 2u);
  auto pins = of<R::PinnedMessages>(rs);
  ASSERT_EQ(pins.size(), 2u);
  EXPECT_TRUE(pins[0]->pins.empty()) << "a pin expiring this second is not shown";
  EXPECT_EQ(w->presence_subscribed, (std::set<std::string>{kAlice}));
  open_chat(*w, kMe, std::nullopt);
  open_chat(*w, "120363000000000001@g.us", std::nullopt);
  EXPECT_EQ(w->presence_subscribed.size(), 1u);
  EXPECT_EQ(w->metadata_queue.back(), "120363000000000001@g.us");
}

TEST_F(Views, UnfollowedChannelsAreRemoved) {
  for (const char* c : {"120363000000000001@newsletter", "120363000000000002@newsletter"})
    ASSERT_TRUE(w->archive.ensure_chat(c, "Channel"));
  drop_unfollowed_channels(*w, {"120363000000000001@newsletter", "120363000000000002@newsletter"});
  EXPECT_TRUE(of<R::ChatDeleted>(take()).empty());
  drop_unfollowed_channels(*w, {});
  EXPECT_EQ(of<R::ChatDeleted>(take()).size(), 2u);
}

using Labels = WorkerState;

TEST_F(Labels, KeysAndLabels) {
  const bin::Jid own_lid("88000111", bin::JidServer::Lid, 0, 4);
  w->me_lid = "88000111@lid";
  EXPECT_EQ(chat_key_for_jid(*w, own_lid), kMe);
  w->lid_to_pn["77000222"] = "15550003333";
  EXPECT_EQ(chat_key_for_jid(*w, bin::Jid("77000222", bin::JidServer::Lid, 0, 9)), "15550003333@s.whatsapp.net");
  EXPECT_EQ(chat_key_for_jid(*w, bin::Jid("66000333", bin::JidServer::Lid, 0, 9)), "66000333@lid");
  w->me_pn.reset();
  w->me_lid.reset();
  EXPECT_EQ(own_chat_key(*w), "me");
  w->me_pn = kMe;

  EXPECT_EQ(display_name_for_key(*w, kAlice, "Alice"), "+1 555 000 1111");
  EXPECT_EQ(display_name_for_key(*w, "66000333@lid", "Lea"), "~Lea");
  EXPECT_EQ(display_name_for_key(*w, kMe, std::nullopt), "You");
  EXPECT_EQ(fallback_label_for_key("120363000000000001@g.us"), "");
  EXPECT_EQ(fallback_label_for_key("status@broadcast"), "status");
  EXPECT_EQ(sender_label(*w, "66000333@lid"), std::nullopt);

  EXPECT_EQ(rewrite_lid_mentions(*w, "hi @77000222 and @77000222x, @abc, @99"),
            "hi @15550003333 and @15550003333x, @abc, @99");
}

TEST_F(Labels, TheDefaultTimerAndTheRawMessagesSecret) {
  const struct {
    const char* value;
    std::optional<std::uint32_t> expected;
  } rows[] = {{"+60", 60},         {"60x", std::nullopt},      {"-60", std::nullopt}, {"4294967296", std::nullopt},
              {"+", std::nullopt}, {"4294967295", 4294967295u}};
  for (const auto& row : rows) {
    ASSERT_TRUE(w->archive.set_meta("default_ephemeral_expiration", row.value));
    EXPECT_EQ(default_ephemeral_expiration(*w), row.expected) << row.value;
  }
  message_schema::Message m;
  m.text = "x";
  m.message_context_info.emplace().message_secret = std::string(31, 'a');
  auto raw = m.encode_to_vec();
  EXPECT_FALSE(message_secret_of_raw(raw));
  m.message_context_info->message_secret = std::string(32, 'b');
  raw = m.encode_to_vec();
  auto secret = message_secret_of_raw(raw);
  ASSERT_TRUE(secret);
  EXPECT_EQ((*secret)[31], 'b');
  const std::uint8_t junk[] = {0xFF, 0xFF, 0xFF};
  EXPECT_FALSE(message_secret_of_raw(junk));
}

using Mappings = WorkerState;

TEST_F(Mappings, ALearnedPairMovesTheLidChatOnceAndRekeysTheList) {
  const std::string lid_chat = "55000444@lid";
  const std::string pn_chat = "15550004444@s.whatsapp.net";
  ASSERT_TRUE(w->archive.ensure_chat(lid_chat, "~Lea"));
  ASSERT_TRUE(w->archive.store_message(message_at(lid_chat, "Q1", kT0, "under the lid")));
  w->blocked.insert(lid_chat);
  record_lid_mapping(*w, "55000444", "15550004444");
  auto rs = take();
  auto rekeyed = of<R::Batch>(rs);
  ASSERT_EQ(rekeyed.size(), 1u);
  EXPECT_EQ(rekeyed[0]->old_key, lid_chat);
  EXPECT_EQ(rekeyed[0]->new_key, pn_chat);
  EXPECT_TRUE(w->blocked.contains(pn_chat));
  EXPECT_TRUE(stored(pn_chat, "Q1"));
  EXPECT_FALSE(*w->archive.chat(lid_chat));
  record_lid_mapping(*w, "55000444", "15550004444");
  EXPECT_TRUE(take().empty()) << "the same pair again changes nothing";
  record_lid_mapping(*w, "", "1555");
  EXPECT_EQ(alternate_address(*w, bin::Jid("55000444", bin::JidServer::Lid)),
            std::optional<bin::Jid>(bin::Jid("15550004444", bin::JidServer::Pn)));
  EXPECT_EQ(alternate_address(*w, bin::Jid("15550004444", bin::JidServer::Pn, 0, 2)),
            std::optional<bin::Jid>(bin::Jid("55000444", bin::JidServer::Lid)));
  EXPECT_FALSE(alternate_address(*w, bin::Jid("1", bin::JidServer::Pn)));
}

TEST_F(Mappings, EarlyEventsUnderTheLidFollowTheChat) {
  const std::string pn_chat = "15550005555@s.whatsapp.net";
  ASSERT_TRUE(w->archive.ensure_chat(pn_chat, "x"));
  ASSERT_TRUE(w->archive.store_message(message_at(pn_chat, "Z1", kT0, "z")));
  ReactionRecord r;
  r.chat = "55000555@lid";
  r.target_id = "Z1";
  r.sender = "55000555@lid";
  r.emoji = "🙂";
  w->early_events.note_record(r);
  record_lid_mapping(*w, "55000555", "15550005555");
  auto z1 = stored(pn_chat, "Z1");
  ASSERT_EQ(z1->reactions.size(), 1u);
  EXPECT_EQ(z1->reactions[0].sender, pn_chat);
  EXPECT_TRUE(w->early_events.records().empty());
}

}  // namespace
}  // namespace velmora::backend::worker::testing
