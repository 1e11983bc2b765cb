// Received messages through the filer, straight on a worker record: what is stored, what is applied to a
// stored message, what is dropped, and the reports in their order.
#include "message_schema/common.schema.h"
#include "message_schema/context_info.schema.h"
#include "message_schema/control_message.schema.h"
#include "message_schema/message_context_info.schema.h"
#include "message_schema/text_message.schema.h"
#include "worker_state_fixture.h"

namespace velmora::backend::worker::testing {
namespace {

namespace ms = message_schema;
namespace k = content::kind;

ms::Message control(int type, std::string target) {
  ms::Message m;
  auto& c = m.protocol_message.emplace();
  c.type = type;
  c.key.emplace().id = std::move(target);
  return m;
}
ms::Message edit_of(std::string target, std::string text) {
  auto m = control(14, std::move(target));
  m.protocol_message->edited_message.emplace().text = std::move(text);
  return m;
}
ms::Message reaction(std::string target, std::string emoji, std::int64_t at_ms) {
  ms::Message m;
  auto& r = m.reaction_message.emplace();
  r.key.emplace().id = std::move(target);
  r.text = std::move(emoji);
  r.sender_timestamp_ms = at_ms;
  return m;
}
ms::Message timer(std::uint32_t seconds, std::optional<std::uint64_t> at) {
  ms::Message m;
  auto& c = m.protocol_message.emplace();
  c.type = 3;
  c.ephemeral_expiration = seconds;
  c.ephemeral_setting_timestamp = at;
  return m;
}

using WorkerFiling = WorkerState;

TEST_F(WorkerFiling, TextReplyReactionEditRevokeAndPinAreFiledAndReportedInOrder) {
  ASSERT_TRUE(file("T1", kT0, text("hello")));
  ms::Message reply;
  auto& rt = reply.text_message.emplace();
  rt.text = "answer";
  auto& ctx = rt.context_info.emplace();
  ctx.quoted_message_id = "T1";
  ctx.quoted_sender = kAlice;
  ctx.quoted_message.emplace().text = "hello";
  ASSERT_TRUE(file("T2", kT0 + 1, reply, true));
  ASSERT_TRUE(file("R1", kT0 + 2, reaction("T2", " 👍 ", 5)));
  ASSERT_TRUE(file("E1", kT0 + 3, edit_of("T1", "hello, edited")));
  ASSERT_TRUE(file("V1", kT0 + 4, control(0, "T2"), true));
  ms::Message pin;
  auto& p = pin.pin_message_63.emplace();
  p.key.emplace().id = "T1";
  p.pin_type = 1;
  ASSERT_TRUE(file("P1", unix_now(), pin));

  auto t1 = stored(kAlice, "T1");
  ASSERT_TRUE(t1);
  EXPECT_EQ(std::get<k::Text>(t1->content).text, "hello, edited");
  EXPECT_TRUE(t1->edited);
  auto t2 = stored(kAlice, "T2");
  ASSERT_TRUE(t2);
  EXPECT_TRUE(std::holds_alternative<k::Revoked>(t2->content));
  ASSERT_TRUE(t2->quoted);
  EXPECT_EQ(t2->quoted->id, "T1");
  EXPECT_EQ(t2->quoted->summary, "hello");
  EXPECT_EQ(t2->quoted->sender_name, std::optional<std::string>("+1 555 000 1111"));
  EXPECT_EQ(t2->status, archive::MessageStatus::Sent);
  ASSERT_EQ(t2->reactions.size(), 1u);
  EXPECT_EQ(t2->reactions[0].emoji, "👍");
  for (const char* id : {"R1", "E1", "V1", "P1"}) EXPECT_FALSE(stored(kAlice, id)) << id;

  // The reports, in the order the messages came.
  std::vector<std::string> order;
  for (const auto& r : take()) {
    if (const auto* c = std::get_if<WorkerReport::ChatMessagesChanged>(&r.payload))
      order.push_back("new " + c->messages.at(0).id);
    if (const auto* u = std::get_if<WorkerReport::MessageUpdated>(&r.payload))
      order.push_back("update " + u->message.id);
    if (const auto* pins = std::get_if<WorkerReport::PinnedMessages>(&r.payload))
      order.push_back("pins " + std::to_string(pins->pins.size()));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"new T1", "new T2", "update T2", "update T1", "update T2", "pins 1"}));
}

TEST_F(WorkerFiling, EditsAndRevokesOnlyTouchWhatTheyMay) {
  ASSERT_TRUE(file("T1", kT0, text("mine to edit")));
  // Another member's edit, an edit that classifies to nothing, edits and revokes of unknown ids.
  const bin::Jid bob("15550002222", bin::JidServer::Pn);
  ASSERT_TRUE(file_received_message(*w, envelope("15550001111", bin::JidServer::Pn, "E1", kT0 + 1, false, bob),
                                    edit_of("T1", "not yours")));
  auto empty_edit = control(14, "T1");
  empty_edit.protocol_message->edited_message.emplace().field83.emplace();
  ASSERT_TRUE(file("E2", kT0 + 2, empty_edit));
  (void)take();
  // In a one-to-one chat a revoke of the other side's message is not applied.
  ASSERT_TRUE(file("O1", kT0 + 2, text("my own words"), true));
  ASSERT_TRUE(file("V0", kT0 + 2, control(0, "O1")));
  EXPECT_TRUE(std::holds_alternative<k::Text>(stored(kAlice, "O1")->content));
  (void)take();
  ASSERT_TRUE(file("E3", kT0 + 3, edit_of("NOPE", "x")));
  ASSERT_TRUE(file("V1", kT0 + 4, control(0, "NOPE")));
  EXPECT_TRUE(take().empty()) << "nothing reported for ids the chat does not hold";
  EXPECT_EQ(std::get<k::Text>(stored(kAlice, "T1")->content).text, "mine to edit");

  // The author's edit arriving under the LID the author's number was mapped from is applied.
  record_lid_mapping(*w, "99887766", "15550001111");
  const bin::Jid alice_lid("99887766", bin::JidServer::Lid, 0, 3);
  ASSERT_TRUE(file_received_message(*w, envelope("99887766", bin::JidServer::Lid, "E4", kT0 + 5, false, alice_lid),
                                    edit_of("T1", "mapped author")));
  EXPECT_EQ(std::get<k::Text>(stored(kAlice, "T1")->content).text, "mapped author");
}

TEST_F(WorkerFiling, TimerChangesAreOrderedByTheirSettingTime) {
  ASSERT_TRUE(file("X1", kT0, timer(86400, kT0)));
  auto notice = stored(kAlice, "velmora-timer-X1");
  ASSERT_TRUE(notice);
  EXPECT_EQ(std::get<k::DisappearingTimer>(notice->content).seconds, 86400u);
  EXPECT_EQ(w->archive.chat_ephemeral_expiration(kAlice).value(), std::optional<std::uint32_t>(86400));
  (void)take();
  // An older change: no notice, no refresh.
  ASSERT_TRUE(file("X2", kT0 + 10, timer(60, kT0 - 5)));
  EXPECT_FALSE(stored(kAlice, "velmora-timer-X2"));
  EXPECT_TRUE(take().empty());
  // Without an expiration, through the status broadcast, or through a broadcast list: ignored.
  auto bare = timer(0, kT0 + 20);
  bare.protocol_message->ephemeral_expiration.reset();
  ASSERT_TRUE(file("X3", kT0 + 20, bare));
  ASSERT_TRUE(file_received_message(
      *w,
      envelope("status", bin::JidServer::Broadcast, "X4", kT0 + 30, false, bin::Jid("15550001111", bin::JidServer::Pn)),
      timer(7, kT0 + 30)));
  EXPECT_FALSE(stored(kAlice, "velmora-timer-X3"));
  EXPECT_FALSE(stored("status@broadcast", "velmora-timer-X4"));
  EXPECT_EQ(w->archive.chat_ephemeral_expiration(kAlice).value(), std::optional<std::uint32_t>(86400));
}

TEST_F(WorkerFiling, ATimerChangeForARemovedChatCountsOnlyAfterTheRemoval) {
  const std::string bob = "15550002222@s.whatsapp.net";
  ASSERT_TRUE(w->archive.ensure_chat(bob, "Bob"));
  ASSERT_TRUE(w->archive.clear_chat_through(bob, kT0, true));
  const bin::Jid bob_jid("15550002222", bin::JidServer::Pn);
  ASSERT_TRUE(file_received_message(*w, envelope("15550002222", bin::JidServer::Pn, "Y1", kT0, false, bob_jid),
                                    timer(60, kT0)));
  EXPECT_FALSE(*w->archive.chat(bob));
  ASSERT_TRUE(file_received_message(*w, envelope("15550002222", bin::JidServer::Pn, "Y2", kT0 + 1, false, bob_jid),
                                    timer(60, kT0 + 1)));
  EXPECT_TRUE(*w->archive.chat(bob));
  EXPECT_TRUE(stored(bob, "velmora-timer-Y2"));
}

TEST_F(WorkerFiling, MessagesThatClassifyToNothingLeaveNoTrace) {
  ms::Message m;
  m.field83.emplace();
  ASSERT_TRUE(file("N1", kT0, m));
  EXPECT_FALSE(stored(kAlice, "N1"));
  EXPECT_TRUE(take().empty());
  // A blank reaction is filed as a removal.
  ASSERT_TRUE(file("T1", kT0 + 1, text("x")));
  ASSERT_TRUE(file("R1", kT0 + 2, reaction("T1", "❤", 1)));
  ASSERT_TRUE(file("R2", kT0 + 3, reaction("T1", " \u00a0", 2)));
  EXPECT_TRUE(stored(kAlice, "T1")->reactions.empty());
}

TEST_F(WorkerFiling, AReactionBeforeItsMessageIsAppliedWhenTheMessageComes) {
  ASSERT_TRUE(file("R1", kT0, reaction("LATE", "🎉", 10)));
  EXPECT_EQ(w->early_events.records().size(), 1u);
  ASSERT_TRUE(file("LATE", kT0 + 1, text("here now")));
  auto late = stored(kAlice, "LATE");
  ASSERT_EQ(late->reactions.size(), 1u);
  EXPECT_EQ(late->reactions[0].emoji, "🎉");
  EXPECT_TRUE(w->early_events.records().empty());
}

TEST_F(WorkerFiling, ReceiptsThatCameFirstRaiseTheOwnMessageAndTheEarlierOnes) {
  ASSERT_TRUE(file("O1", kT0, text("one"), true));
  ASSERT_TRUE(file("O2", kT0 + 1, text("two"), true));
  ASSERT_TRUE(w->archive.merge_group_receipt(kAlice, "O3", kAlice, archive::MessageStatus::Read, kT0 + 9));
  (void)take();
  // The phone's copy of the account's own message arrives after its read receipt.
  ASSERT_TRUE(file("O3", kT0 + 2, text("three"), true));
  for (const char* id : {"O1", "O2", "O3"}) EXPECT_EQ(stored(kAlice, id)->status, archive::MessageStatus::Read) << id;
  std::set<std::string> updated;
  for (const auto* u : of<WorkerReport::MessageUpdated>(take())) updated.insert(u->message.id);
  EXPECT_EQ(updated, (std::set<std::string>{"O1", "O2", "O3"}));
  // Only a delivery waiting: only that message changes.
  ASSERT_TRUE(w->archive.merge_group_receipt(kAlice, "O4", kAlice, archive::MessageStatus::Delivered, kT0 + 10));
  ASSERT_TRUE(file("O4", kT0 + 3, text("four"), true));
  EXPECT_EQ(stored(kAlice, "O4")->status, archive::MessageStatus::Delivered);
  EXPECT_EQ(stored(kAlice, "O3")->status, archive::MessageStatus::Read);
}

TEST_F(WorkerFiling, LiveLocationPositionsFoldIntoOneMessage) {
  auto live = [](std::int64_t seq, std::optional<std::string> continues) {
    ms::Message m;
    auto& l = m.live_location_content.emplace();
    l.latitude = static_cast<double>(seq);
    l.longitude = 1;
    if (seq > 0) l.sequence = seq;
    if (continues) l.context_info.emplace().quoted_message_id = *continues;
    return m;
  };
  ASSERT_TRUE(file("L1", kT0, live(5, std::nullopt)));
  ASSERT_TRUE(file("L2", kT0 + 60, live(6, "L1")));
  ASSERT_TRUE(file("L3", kT0 + 120, live(4, "L1")));  // an older sequence, later in time: dropped
  auto l1 = stored(kAlice, "L1");
  EXPECT_EQ(std::get<k::LiveLocation>(l1->content).sequence, 6);
  EXPECT_EQ(std::get<k::LiveLocation>(l1->content).updated, kT0 + 60);
  EXPECT_FALSE(stored(kAlice, "L2"));
  EXPECT_FALSE(stored(kAlice, "L3"));
  // Without a reference: within 900 s of the last position it continues, after 901 s it starts anew.
  ASSERT_TRUE(file("L4", kT0 + 60 + 900, live(0, std::nullopt)));
  EXPECT_FALSE(stored(kAlice, "L4"));
  ASSERT_TRUE(file("L5", kT0 + 60 + 900 + 901, live(0, std::nullopt)));
  EXPECT_TRUE(stored(kAlice, "L5"));
}

TEST_F(WorkerFiling, PhoneOnlyLiveLocationNoticesAreAbsorbed) {
  ms::Message placeholder;
  placeholder.field80.emplace();
  auto envelope_of = [&](std::string id, std::int64_t t) {
    auto info = envelope("15550001111", bin::JidServer::Pn, std::move(id), t);
    info.media_type = zadazi::base::SmallString("livelocation");
    return info;
  };
  // The placeholder an unreadable live-location update left.
  archive::StoredMessage first;
  first.chat = kAlice;
  first.id = "P1";
  first.sender = kAlice;
  first.timestamp = kT0;
  first.content = k::PhoneOnly{false, true, std::nullopt};
  ASSERT_TRUE(w->archive.ensure_chat(kAlice, "Alice"));
  ASSERT_TRUE(w->archive.store_message(first));
  ASSERT_TRUE(file_received_message(*w, envelope_of("P2", kT0 + 100), placeholder));
  EXPECT_FALSE(stored(kAlice, "P2")) << "the sender's placeholder just before absorbs it";
  ASSERT_TRUE(file_received_message(*w, envelope_of("P3", kT0 + 28801), placeholder));
  EXPECT_TRUE(stored(kAlice, "P3")) << "eight hours and a second later it is filed";
}

}  // namespace
}  // namespace velmora::backend::worker::testing
