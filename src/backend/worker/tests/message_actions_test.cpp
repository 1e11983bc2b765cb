// The message actions on a worker record without a client: the refusals and their exact texts, the pin
// limit, and the result handlers of pins, stars and edits, which apply only the newest request of a
// message; and the wire messages the actions build.
#include "worker/internal/message_actions.h"

#include "message_schema/control_message.schema.h"
#include "message_schema/message_context_info.schema.h"
#include "worker_state_fixture.h"

namespace velmora::backend::worker::testing {
namespace {

using C = WorkerCommand;
namespace k = content::kind;
namespace ms = message_schema;

struct Actions : WorkerState {
  CommandInbox::Receiver inbox;

  void SetUp() override {
    WorkerState::SetUp();
    auto [tx, rx] = CommandInbox::make();
    w->commands = std::move(tx);
    inbox = std::move(rx);
    ASSERT_TRUE(file("T1", kT0, text("hello")));
    ASSERT_TRUE(file("M1", kT0 + 1, text("mine"), true));
    (void)take();
  }

  std::vector<WorkerCommand> commands() {
    std::vector<WorkerCommand> out;
    while (auto c = inbox.try_receive()) out.push_back(std::move(*c));
    return out;
  }

  static std::vector<std::string> notices(const std::vector<WorkerReport>& rs) {
    std::vector<std::string> out;
    for (const auto* n : of<WorkerReport::Notice>(rs)) out.push_back(n->text);
    return out;
  }

  C::PinMessageResult pin_result(const std::string& id, std::uint64_t request, bool pin) {
    C::PinMessageResult r;
    r.chat = kAlice;
    r.id = id;
    r.pinned_at = unix_now();
    r.expires_at = r.pinned_at + kPinSeconds;
    r.request = request;
    r.generation = w->reset_generation;
    r.pin = pin;
    return r;
  }
};

TEST_F(Actions, WithoutAClientEachActionSaysNotConnectedAndLeavesTheMessage) {
  send_reaction(*w, C::SendReaction{kAlice, "T1", "👍"});
  EXPECT_EQ(notices(take()), (std::vector<std::string>{"Not connected to WhatsApp"}));
  delete_for_everyone(*w, kAlice, "M1");
  EXPECT_EQ(notices(take()), (std::vector<std::string>{"Not connected to WhatsApp"}));
  edit_message(*w, C::EditMessage{kAlice, "M1", "changed", {}});
  auto& edit = take();
  EXPECT_EQ(notices(edit), (std::vector<std::string>{"Not connected to WhatsApp"}));
  ASSERT_EQ(of<WorkerReport::MessageUpdated>(edit).size(), 1u) << "the window drops its edited copy";
  EXPECT_EQ(std::get<k::Text>(of<WorkerReport::MessageUpdated>(edit)[0]->message.content).text, "mine");

  // Pins and stars take the result's way back.
  pin_message(*w, C::PinMessage{kAlice, "T1", true});
  star_message(*w, C::StarMessages{kAlice, "T1", true});
  auto back = commands();
  ASSERT_EQ(back.size(), 2u);
  const auto* pin = std::get_if<C::PinMessageResult>(&back[0].payload);
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(pin->error, std::optional<std::string>("Not connected to WhatsApp"));
  EXPECT_EQ(pin->expires_at, pin->pinned_at + 604800);
  const auto* star = std::get_if<C::StoreStars>(&back[1].payload);
  ASSERT_NE(star, nullptr);
  EXPECT_EQ(star->error, std::optional<std::string>("Not connected to WhatsApp"));
  pin_message_result(*w, *pin);
  store_stars(*w, *star);
  EXPECT_EQ(notices(take()), (std::vector<std::string>{"Not connected to WhatsApp", "Not connected to WhatsApp"}));

  auto t1 = stored(kAlice, "T1");
  ASSERT_TRUE(t1);
  EXPECT_TRUE(t1->reactions.empty());
  auto m1 = stored(kAlice, "M1");
  ASSERT_TRUE(m1);
  EXPECT_EQ(std::get<k::Text>(m1->content).text, "mine");
  EXPECT_FALSE(m1->edited);
  auto pins = w->archive.active_pin_ids(kAlice, unix_now());
  ASSERT_TRUE(pins);
  EXPECT_TRUE(pins->empty());
}

TEST_F(Actions, AFourthActivePinIsRefusedAtOnceWhileRepinningAndExpiredPinsPass) {
  const std::int64_t now = unix_now();
  for (const char* id : {"P1", "P2", "P3", "P4"}) ASSERT_TRUE(file(id, kT0 + 5, text(id)));
  for (const char* id : {"P1", "P2", "P3"})
    ASSERT_TRUE(w->archive.upsert_message_pin(kAlice, id, true, now, now + 3600, true, ""));
  ASSERT_TRUE(w->archive.upsert_message_pin(kAlice, "T1", true, now - 700000, now - 10, true, ""));
  (void)take();

  pin_message(*w, C::PinMessage{kAlice, "P4", true});
  EXPECT_EQ(notices(take()), (std::vector<std::string>{"This chat already has three pinned messages"}));
  EXPECT_TRUE(commands().empty()) << "no task and no result";
  // The refused request still took its number: an earlier result for that message is stale.
  pin_message_result(*w, pin_result("P4", 0, true));
  EXPECT_TRUE(take().empty());

  pin_message(*w, C::PinMessage{kAlice, "P1", true});   // already pinned
  pin_message(*w, C::PinMessage{kAlice, "P4", false});  // unpins are never counted
  EXPECT_EQ(commands().size(), 2u) << "both went on (and met the missing client)";
  EXPECT_TRUE(notices(take()).empty());

  // Once one of the three has expired, there is room again.
  ASSERT_TRUE(w->archive.upsert_message_pin(kAlice, "P3", true, now + 1, now - 1, true, ""));
  pin_message(*w, C::PinMessage{kAlice, "P4", true});
  EXPECT_EQ(commands().size(), 1u);
  EXPECT_TRUE(notices(take()).empty());
}

TEST_F(Actions, OnlyThePinResultOfTheNewestRequestAndGenerationIsFiled) {
  const auto first = next_pin_request(*w, kAlice, "T1");
  const auto second = next_pin_request(*w, kAlice, "T1");
  pin_message_result(*w, pin_result("T1", first, true));
  EXPECT_TRUE(take().empty()) << "a newer request is under way";
  auto old_generation = pin_result("T1", second, true);
  old_generation.generation = w->reset_generation + 1;
  pin_message_result(*w, old_generation);
  EXPECT_TRUE(take().empty());

  pin_message_result(*w, pin_result("T1", second, true));
  auto& pinned = take();
  ASSERT_EQ(of<WorkerReport::MessagePinChanged>(pinned).size(), 1u);
  EXPECT_TRUE(of<WorkerReport::MessagePinChanged>(pinned)[0]->pinned);
  ASSERT_EQ(of<WorkerReport::PinnedMessages>(pinned).size(), 1u);
  EXPECT_EQ(of<WorkerReport::PinnedMessages>(pinned)[0]->pins.at(0).id, "T1");

  auto refused = pin_result("T1", next_pin_request(*w, kAlice, "T1"), false);
  refused.error = "message id cannot be empty";
  pin_message_result(*w, refused);
  EXPECT_EQ(notices(take()), (std::vector<std::string>{"message id cannot be empty"}));

  pin_message_result(*w, pin_result("T1", next_pin_request(*w, kAlice, "T1"), false));
  auto& unpinned = take();
  ASSERT_EQ(of<WorkerReport::MessagePinChanged>(unpinned).size(), 1u);
  EXPECT_FALSE(of<WorkerReport::MessagePinChanged>(unpinned)[0]->pinned);
  auto active = w->archive.active_pin_ids(kAlice, unix_now());
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->empty());

  // A revoked message takes no pin: nothing written, nothing reported.
  ASSERT_TRUE(w->archive.set_message_content(kAlice, "M1", k::Revoked{}, false));
  pin_message_result(*w, pin_result("M1", next_pin_request(*w, kAlice, "M1"), true));
  EXPECT_TRUE(take().empty());
}

TEST_F(Actions, OnlyTheStarResultOfTheNewestRequestIsStoredAndEachSuccessIsConfirmed) {
  const auto first = next_star_request(*w, kAlice, "T1");
  const auto second = next_star_request(*w, kAlice, "T1");
  store_stars(*w, C::StoreStars{kAlice, "T1", std::nullopt, first, w->reset_generation, false});
  EXPECT_TRUE(take().empty());
  store_stars(*w, C::StoreStars{kAlice, "T1", std::nullopt, second, w->reset_generation + 1, true});
  EXPECT_TRUE(take().empty());
  for (int round = 0; round < 2; ++round) {
    store_stars(*w, C::StoreStars{kAlice, "T1", std::nullopt, second, w->reset_generation, true});
    auto& starred = take();
    ASSERT_EQ(of<WorkerReport::StarsChanged>(starred).size(), 1u) << "round " << round;
    EXPECT_TRUE(of<WorkerReport::StarsChanged>(starred)[0]->starred);
    EXPECT_TRUE(of<WorkerReport::StarsChanged>(starred)[0]->show);
  }
  auto ids = w->archive.starred_ids(kAlice);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"T1"}));
}

TEST_F(Actions, EditOutcomesApplyInRequestOrderAndNotAfterAnEditFromElsewhere) {
  const std::pair<std::string, std::string> key{kAlice, "M1"};
  w->pending_edits[key] = Worker::PendingEdit{2, 0};
  auto outcome = [&](std::uint64_t request, std::expected<std::string, std::string> text) {
    C::UpdateMessageText u{kAlice, "M1", std::unexpected(std::string()), request};
    if (text) {
      u.outcome = C::EditedText{k::Text{*text, std::nullopt}, {}};
    } else {
      u.outcome = std::unexpected(text.error());
    }
    apply_edit_outcome(*w, std::move(u));
    return take();
  };

  auto newer = outcome(2, "second https://example.org");
  ASSERT_EQ(of<WorkerReport::MessageUpdated>(newer).size(), 1u);
  EXPECT_EQ(of<WorkerReport::ChatMediaChanged>(newer).size(), 1u) << "a text with a link joins the link list";
  EXPECT_TRUE(outcome(1, "first").empty()) << "an older success after a newer one is ignored";
  auto older_failure = outcome(1, std::unexpected(std::string("Could not send the edit: boom")));
  EXPECT_EQ(notices(older_failure), (std::vector<std::string>{"Could not send the edit: boom"}));
  EXPECT_TRUE(of<WorkerReport::MessageUpdated>(older_failure).empty()) << "only the latest edit restores the text";
  auto latest_failure = outcome(2, std::unexpected(std::string("Could not send the edit: boom")));
  EXPECT_EQ(of<WorkerReport::MessageUpdated>(latest_failure).size(), 1u);

  auto m1 = stored(kAlice, "M1");
  ASSERT_TRUE(m1);
  EXPECT_EQ(std::get<k::Text>(m1->content).text, "second https://example.org");
  EXPECT_TRUE(m1->edited);

  // A revoke from another device ends the edit: a late success does not bring the text back.
  w->pending_edits[key].latest = 3;
  w->pending_edits.erase(key);
  EXPECT_TRUE(outcome(3, "resurrected").empty());
  EXPECT_EQ(std::get<k::Text>(stored(kAlice, "M1")->content).text, "second https://example.org");
}

TEST_F(Actions, TheWireMessagesCarryTheTargetAndTheirKind) {
  const auto key = message_key(kAlice, false, "T1", std::string("15550002222@s.whatsapp.net"));
  const auto reaction = ms::Message::decode(build_reaction_message(key, "", 1234).encode_to_vec());
  ASSERT_TRUE(reaction && reaction->reaction_message);
  EXPECT_EQ(reaction->reaction_message->text, std::optional<std::string>("")) << "a removal is an empty text";
  EXPECT_EQ(reaction->reaction_message->key->participant, std::optional<std::string>("15550002222@s.whatsapp.net"));

  struct Row {
    const char* what;
    ms::Message built;
    std::int32_t type;
    bool edited;
  };
  const Row rows[] = {
      {"revoke", build_revoke_message(kAlice, "M1"), ms::ControlMessage::REVOKE, false},
      {"edit", build_edit_message(kAlice, "M1", std::nullopt, 99, text("new")), ms::ControlMessage::MESSAGE_EDIT, true},
  };
  for (const auto& row : rows) {
    const auto decoded = ms::Message::decode(row.built.encode_to_vec());
    ASSERT_TRUE(decoded && decoded->protocol_message) << row.what;
    const auto& c = *decoded->protocol_message;
    EXPECT_EQ(c.type, std::optional<std::int32_t>(row.type)) << row.what;
    EXPECT_EQ(c.key->from_me, std::optional<bool>(true)) << row.what;
    EXPECT_EQ(c.key->id, std::optional<std::string>("M1")) << row.what;
    EXPECT_FALSE(c.key->participant) << row.what;
    EXPECT_EQ(c.edited_message.has_value(), row.edited) << row.what;
  }

  const auto pin = build_pin_message(key, true, 5);
  EXPECT_EQ(pin.pin_message_63->pin_type, std::optional<std::int32_t>(1));
  ASSERT_TRUE(pin.message_context_info);
  EXPECT_EQ(pin.message_context_info->duration_seconds, std::optional<std::uint32_t>(604800));
  const auto unpin = build_pin_message(key, false, 5);
  EXPECT_EQ(unpin.pin_message_63->pin_type, std::optional<std::int32_t>(2));
  EXPECT_FALSE(unpin.message_context_info);
}

TEST_F(Actions, ReadingAChatMarkedUnreadClearsTheMarkAndQueuesTheReadState) {
  ASSERT_TRUE(w->archive.set_unread_count(kAlice, 0));
  auto marked = w->archive.mark_chat_unread(kAlice);
  ASSERT_TRUE(marked && *marked);
  (void)take();
  mark_chat_read(*w, kAlice, true);
  auto row = w->archive.chat(kAlice);
  ASSERT_TRUE(row && *row);
  EXPECT_FALSE((*row)->marked_unread);
  EXPECT_EQ((*row)->unread, 0u);
  auto pending = w->archive.pending_reads();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 1u) << "the phone is told";
  EXPECT_EQ(of<WorkerReport::ChatUpdated>(take()).size(), 1u);
}

}  // namespace
}  // namespace velmora::backend::worker::testing
