// Through the worker against the stand-in: the user's reaction, delete for everyone, edit and pin reach the
// contact's device encrypted, and the stand-in reads each payload field by field; what the archive holds
// follows each action's rule (a reaction and a revoke at once, an edit and a pin once the service took
// them). Read receipts leave as the account's privacy allows, cut into stanzas of at most 256 ids. Stars
// and a chat's pin, mute and lock reach the service as app-state patches that the stand-in checks.
#include <velmora_test/chat_server/app_state_service.h>
#include <velmora_test/chat_server/fanout_reader.h>
#include <velmora_test/chat_server/payload_fields.h>
#include <velmora_test/chat_server/usync_directory.h>

#include "message_schema/sync_action.schema.h"
#include "worker_fixture.h"

namespace velmora::backend::testing::actions {
namespace {

using C = WorkerCommand;
namespace k = content::kind;
using cs::PayloadFields;
const std::string kContact = "15550001111@s.whatsapp.net";
const std::string kBob = "15550002222@s.whatsapp.net";
const std::string kGroup = "120363000000000001@g.us";

// What the service received of one kind of stanza, in order.
class StanzaRecorder {
 public:
  void install(cs::ChatServer& server, cs::Matcher match) {
    server.add_handler(std::move(match), [this](cs::Exchange&, const cs::Node& n) {
      std::lock_guard lock(mutex_);
      seen_.push_back(n);
      changed_.notify_all();
      return cs::Handled::PassOn;
    });
  }
  std::vector<cs::Node> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<cs::Node> seen_;
};

// The ids a receipt acknowledges: its own, then its list's.
std::vector<std::string> receipt_ids(const cs::Node& receipt) {
  std::vector<std::string> out{receipt.attr_text("id").value_or("")};
  if (const cs::Node* list = receipt.child("list"); list != nullptr && list->children() != nullptr)
    for (const auto& item : *list->children()) out.push_back(item.attr_text("id").value_or(""));
  return out;
}

struct Actions : WorkerRig {
  std::shared_ptr<cs::UsyncDirectory> directory = std::make_shared<cs::UsyncDirectory>();
  std::optional<cs::SignalPeer> alice;
  std::mutex privacy_mutex;
  std::string read_receipts_privacy = "all";
  StanzaRecorder receipts;

  // The linked device connected, the contact's phone listed with its keys; nothing waits offline.
  void connect() {
    if (!account_bundle) prelink();
    start_server(false);
    directory->install(*server);
    directory->set("15551230000",
                   cs::UsyncAccount{{cs::UsyncDevice{0, std::nullopt, false}, cs::UsyncDevice{7, std::nullopt, false}},
                                    std::nullopt,
                                    std::nullopt});
    directory->set("15550001111",
                   cs::UsyncAccount{{cs::UsyncDevice{0, std::nullopt, false}}, std::nullopt, std::nullopt});
    alice.emplace(cs::Address{"15550001111", "s.whatsapp.net", 0}, 81);
    ASSERT_TRUE(alice->open_session(kAccount, *account_bundle));
    const auto b = alice->public_bundle();
    prekeys->add_public_primary("15550001111", b.registration_id, b.identity, b.signed_id, b.signed_key, b.signature,
                                b.one_time);
    server->add_handler(cs::match_iq("get", "privacy"), [this](cs::Exchange& x, const cs::Node& request) {
      std::lock_guard lock(privacy_mutex);
      x.send(cs::iq_result(
          request, cs::Node::Children{cs::Node(
                       "privacy", {},
                       cs::Node::Children{cs::Node(
                           "category", {{"name", std::string("readreceipts")}, {"value", read_receipts_privacy}})})}));
      return cs::Handled::Consumed;
    });
    receipts.install(*server, cs::match("receipt", {{"type", "read"}}));
    start_worker();
    conn = connection(0);
    ASSERT_TRUE(wait_link(LinkState::Kind::Connected, 30s));
    ASSERT_TRUE(conn->send(cs::Node("ib", {}, cs::Node::Children{cs::Node("offline", {{"count", "0"}})})).ok);
  }

  void deliver_text(const std::string& id, const std::string& text) {
    auto enc = alice->encrypt(kAccount, cs::pad_plaintext(cs::text_payload(text)));
    ASSERT_TRUE(enc);
    ASSERT_TRUE(ledger->deliver(*conn, cs::message_stanza(id, alice->address(), std::nullopt, kT, {*enc})).ok);
    ASSERT_TRUE(ledger->wait_settled(id, 20s)) << id;
  }

  // The payload the contact's phone read from the next message stanza that `match` accepts.
  std::optional<PayloadFields> contact_reads(cs::Matcher match, cs::Node* stanza_out = nullptr) {
    auto stanza = conn->expect(std::move(match), 20s);
    EXPECT_TRUE(stanza);
    if (!stanza) return std::nullopt;
    if (stanza_out != nullptr) *stanza_out = *stanza;
    const cs::PeerDirectory peers{{alice->address().text(), &*alice}};
    for (const auto& copy : cs::read_copies(*stanza, kAccount, peers)) {
      if (copy.device != alice->address()) continue;
      EXPECT_FALSE(copy.error) << *copy.error;
      return PayloadFields::read(copy.payload);
    }
    ADD_FAILURE() << "no copy for the contact's phone";
    return std::nullopt;
  }

  // An own text, sent and acknowledged as sent; its id.
  std::string send_own_text(const std::string& text, std::vector<std::string> mentions = {}) {
    const std::size_t from = seen.size();
    handle.send(C{C::SendText{kContact, {text, std::nullopt, std::move(mentions), std::nullopt, std::nullopt}}});
    const auto* filed = wait<WorkerReport::ChatMessagesChanged>(
        [](const WorkerReport::ChatMessagesChanged& c) { return c.messages.at(0).from_me; }, 20s, from);
    EXPECT_NE(filed, nullptr);
    if (filed == nullptr) return {};
    const std::string id = filed->messages.at(0).id;
    EXPECT_TRUE(conn->expect(cs::match("message", {{"id", id}}), 20s));
    EXPECT_TRUE(wait<WorkerReport::MessageUpdated>(
        [&](const auto& u) { return u.message.id == id && u.message.status == archive::MessageStatus::Sent; }, 20s,
        from));
    return id;
  }
};

TEST_F(Actions, AReactionShowsAtOnceAndItsAddingAndTakingBackReachTheContact) {
  connect();
  deliver_text("T1", "hello");
  const std::size_t from = seen.size();
  handle.send(C{C::SendReaction{kContact, "T1", "👍"}});
  const auto* shown = wait<WorkerReport::MessageUpdated>(
      [](const auto& u) { return u.message.id == "T1" && !u.message.reactions.empty(); }, 20s, from);
  ASSERT_NE(shown, nullptr);
  ASSERT_EQ(shown->message.reactions.size(), 1u);
  EXPECT_TRUE(shown->message.reactions[0].from_me);
  EXPECT_EQ(shown->message.reactions[0].emoji, "👍");

  auto added = contact_reads(cs::match("message", {{"type", "reaction"}}));
  ASSERT_TRUE(added);
  auto reaction = added->sub({46});
  ASSERT_TRUE(reaction);
  EXPECT_EQ(reaction->text(2), std::optional<std::string>("👍"));
  EXPECT_GT(reaction->varint(4).value_or(0), 0u) << "the sender time";
  auto key = reaction->sub({1});
  ASSERT_TRUE(key);
  EXPECT_EQ(key->text(1), std::optional(kContact));
  EXPECT_EQ(key->varint(2), std::optional<std::uint64_t>(0));
  EXPECT_EQ(key->text(3), std::optional<std::string>("T1"));
  EXPECT_FALSE(key->has(4)) << "no participant outside groups";

  const std::size_t back = seen.size();
  handle.send(C{C::SendReaction{kContact, "T1", ""}});
  ASSERT_TRUE(wait<WorkerReport::MessageUpdated>(
      [](const auto& u) { return u.message.id == "T1" && u.message.reactions.empty(); }, 20s, back));
  auto removed = contact_reads(cs::match("message", {{"type", "reaction"}}));
  ASSERT_TRUE(removed);
  ASSERT_TRUE(removed->sub({46}));
  EXPECT_EQ(removed->sub({46})->text(2), std::optional<std::string>("")) << "taking back sends an empty text";

  stop_worker();
  auto a = open_archive();
  auto t1 = a.message(kContact, "T1");
  ASSERT_TRUE(t1 && *t1);
  EXPECT_TRUE((*t1)->reactions.empty());
}

TEST_F(Actions, DeletingForEveryoneRevokesAtOnceAndTheRevokeReachesTheContact) {
  connect();
  const std::string id = send_own_text("see https://example.org/page");
  ASSERT_FALSE(id.empty());
  const std::size_t from = seen.size();
  handle.send(C{C::DeleteForEveryone{kContact, id}});
  ASSERT_TRUE(wait<WorkerReport::MessageUpdated>(
      [&](const auto& u) { return u.message.id == id && std::holds_alternative<k::Revoked>(u.message.content); }, 20s,
      from));
  EXPECT_TRUE(wait<WorkerReport::ChatMediaChanged>([](const auto& c) { return c.chat == kContact; }, 20s, from))
      << "a text with a link leaves the chat's link list";

  cs::Node stanza;
  auto read = contact_reads(cs::match("message", {{"edit", "7"}}), &stanza);
  ASSERT_TRUE(read);
  EXPECT_NE(stanza.attr_text("id").value_or(""), id) << "the revoke has its own id";
  auto control = read->sub({12});
  ASSERT_TRUE(control);
  EXPECT_EQ(control->varint(2), std::optional<std::uint64_t>(0));
  auto key = control->sub({1});
  ASSERT_TRUE(key);
  EXPECT_EQ(key->text(1), std::optional(kContact));
  EXPECT_EQ(key->varint(2), std::optional<std::uint64_t>(1));
  EXPECT_EQ(key->text(3), std::optional(id));

  stop_worker();
  auto a = open_archive();
  auto m = a.message(kContact, id);
  ASSERT_TRUE(m && *m);
  EXPECT_TRUE(std::holds_alternative<k::Revoked>((*m)->content));
  EXPECT_FALSE((*m)->edited);
}

TEST_F(Actions, AnEditReachesTheContactAndIsWrittenOnceTheServiceTookIt) {
  connect();
  const std::string id = send_own_text("helo");
  ASSERT_FALSE(id.empty());
  const std::size_t from = seen.size();
  handle.send(C{C::EditMessage{kContact, id, "hello", {}}});
  auto read = contact_reads(cs::match("message", {{"edit", "1"}}));
  ASSERT_TRUE(read);
  auto control = read->sub({12});
  ASSERT_TRUE(control);
  EXPECT_EQ(control->varint(2), std::optional<std::uint64_t>(14));
  EXPECT_GT(control->varint(15).value_or(0), 0u) << "the sender time";
  ASSERT_TRUE(control->sub({14}));
  EXPECT_EQ(control->sub({14})->text(1), std::optional<std::string>("hello"));
  auto key = control->sub({1});
  ASSERT_TRUE(key);
  EXPECT_EQ(key->varint(2), std::optional<std::uint64_t>(1));
  EXPECT_EQ(key->text(3), std::optional(id));

  const auto* edited = wait<WorkerReport::MessageUpdated>(
      [&](const auto& u) { return u.message.id == id && u.message.edited; }, 20s, from);
  ASSERT_NE(edited, nullptr);
  EXPECT_EQ(std::get<k::Text>(edited->message.content).text, "hello");
  stop_worker();
  auto a = open_archive();
  auto m = a.message(kContact, id);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ(std::get<k::Text>((*m)->content).text, "hello");
  EXPECT_TRUE((*m)->edited);
}

TEST_F(Actions, AnEditInADisappearingChatCarriesTheTimerAndDoesNotNotifyEveryoneAgain) {
  prelink();
  {
    auto a = open_archive();
    ASSERT_TRUE(a.ensure_chat(kContact, ""));
    ASSERT_TRUE(a.set_ephemeral_expiration(kContact, 86400, kT));
  }
  connect();
  const std::string id = send_own_text("hi all", {"mention-all"});
  ASSERT_FALSE(id.empty());
  const std::size_t from = seen.size();
  handle.send(C{C::EditMessage{kContact, id, "hi everyone", {"mention-all"}}});
  auto read = contact_reads(cs::match("message", {{"edit", "1"}}));
  ASSERT_TRUE(read);
  auto edited = read->sub({12, 14, 6});
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->text(1), std::optional<std::string>("hi everyone"));
  auto context = edited->sub({17});
  ASSERT_TRUE(context);
  EXPECT_EQ(context->varint(25), std::optional<std::uint64_t>(86400)) << "the chat's timer";
  EXPECT_FALSE(context->has(70)) << "everyone was notified by the message itself";

  ASSERT_TRUE(wait<WorkerReport::MessageUpdated>([&](const auto& u) { return u.message.id == id && u.message.edited; },
                                                 20s, from));
  stop_worker();
  auto a = open_archive();
  auto m = a.message(kContact, id);
  ASSERT_TRUE(m && *m);
  EXPECT_TRUE(std::any_of((*m)->mentions.begin(), (*m)->mentions.end(), [](const auto& r) {
    return r.id == "mention-all";
  })) << "the stored mentions keep the marker";
}

TEST_F(Actions, APinReachesTheContactAndIsFiledOnlyThenAndAnUnpinTakesItBack) {
  connect();
  deliver_text("T1", "pin me");
  std::size_t from = seen.size();
  handle.send(C{C::PinMessage{kContact, "NOT-HERE", true}});
  ASSERT_TRUE(wait<WorkerReport::Notice>(
      [](const auto& n) { return n.text == "This message is not stored on this computer"; }, 20s, from));

  from = seen.size();
  handle.send(C{C::PinMessage{kContact, "T1", true}});
  auto read = contact_reads(cs::match("message", {{"edit", "2"}}));
  ASSERT_TRUE(read);
  auto pin = read->sub({63});
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->varint(2), std::optional<std::uint64_t>(1));
  ASSERT_TRUE(pin->sub({1}));
  EXPECT_EQ(pin->sub({1})->text(3), std::optional<std::string>("T1"));
  EXPECT_EQ(pin->sub({1})->varint(2), std::optional<std::uint64_t>(0));
  ASSERT_TRUE(read->sub({35}));
  EXPECT_EQ(read->sub({35})->varint(5), std::optional<std::uint64_t>(604800)) << "pinned for 7 days";
  const auto* changed = wait<WorkerReport::MessagePinChanged>({}, 20s, from);
  ASSERT_NE(changed, nullptr);
  EXPECT_TRUE(changed->pinned);
  const auto* pins = wait<WorkerReport::PinnedMessages>([](const auto& p) { return !p.pins.empty(); }, 20s, from);
  ASSERT_NE(pins, nullptr);
  EXPECT_EQ(pins->pins.at(0).id, "T1");

  from = seen.size();
  handle.send(C{C::PinMessage{kContact, "T1", false}});
  auto unpin = contact_reads(cs::match("message", {{"edit", "2"}}));
  ASSERT_TRUE(unpin && unpin->sub({63}));
  EXPECT_EQ(unpin->sub({63})->varint(2), std::optional<std::uint64_t>(2));
  EXPECT_FALSE(unpin->has(35)) << "an unpin carries no duration";
  ASSERT_TRUE(wait<WorkerReport::MessagePinChanged>([](const auto& p) { return !p.pinned; }, 20s, from));
  stop_worker();
  auto a = open_archive();
  auto active = a.pinned_messages(
      kContact,
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->empty());
}

// The phone's app-state key reaches the worker's store as the phone shares it: an end-to-end key share.
struct AppStateActions : Actions {
  const std::string key_id = std::string("\x00\x00\x00\x09", 4);
  std::shared_ptr<cs::AppStateService> phone_state;

  void connect_with_app_state() {
    cs::Key32 key{};
    key.fill(0x3c);
    phone_state = std::make_shared<cs::AppStateService>(cs::to_bytes(key_id), key);
    ASSERT_NO_FATAL_FAILURE(connect());
    phone_state->install(*server);
    cs::SignalPeer primary(cs::Address{"15551230000", "s.whatsapp.net", 0}, 93);
    ASSERT_TRUE(primary.open_session(kAccount, *account_bundle));
    auto enc = primary.encrypt(kAccount, cs::pad_plaintext(cs::app_state_key_share_payload(
                                             cs::to_bytes(key_id), cs::Bytes(key.begin(), key.end()), 1700000000)));
    ASSERT_TRUE(enc);
    auto share = cs::message_stanza("KS1", primary.address(), std::nullopt, kT, {*enc});
    share.set("category", std::string("peer"));
    ASSERT_TRUE(ledger->deliver(*conn, share).ok);
    ASSERT_TRUE(ledger->wait_settled("KS1", 20s));
  }
};

// A star goes to the phone as an app-state mutation the stand-in checks, and is filed only then; a star the
// server refuses is shown as the server's refusal and leaves the archive as it was.
TEST_F(AppStateActions, AStarIsSentAsAnAppStateMutationAndFiledOnlyOnceTheServerTookIt) {
  connect_with_app_state();
  deliver_text("T1", "star me");
  std::size_t from = seen.size();
  handle.send(C{C::StarMessages{kContact, "T1", true}});
  const auto* starred = wait<WorkerReport::StarsChanged>({}, 30s, from);
  ASSERT_NE(starred, nullptr);
  EXPECT_TRUE(starred->starred);
  EXPECT_TRUE(starred->show);
  const auto received = phone_state->received();
  ASSERT_FALSE(received.empty());
  EXPECT_TRUE(received.back().accepted) << received.back().verdict;
  EXPECT_EQ(received.back().collection, "regular_high");
  ASSERT_EQ(received.back().mutations.size(), 1u);
  EXPECT_EQ(received.back().mutations[0].index_json, R"(["star","15550001111@s.whatsapp.net","T1","0","0"])");
  EXPECT_EQ(phone_state->version("regular_high"), 1u);

  phone_state->refuse("regular_high", 400);
  from = seen.size();
  handle.send(C{C::StarMessages{kContact, "T1", false}});
  const auto* notice = wait<WorkerReport::Notice>({}, 30s, from);
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->text, "app-state patch for regular_high rejected: fatal error 400: refused");
  stop_worker();
  auto a = open_archive();
  auto ids = a.starred_ids(kContact);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{"T1"}) << "the refused unstar changed nothing";
}

// Pins, mutes and locks change the chat at once and are then told to the phone.
TEST_F(AppStateActions, PinMuteAndLockAreToldToThePhoneAfterTheLocalChange) {
  connect_with_app_state();
  deliver_text("T1", "hello");
  const std::int64_t until =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      3600;
  handle.send(C{C::SetChatPinned{kContact, true}});
  handle.send(C{C::SetChatMuted{kContact, until}});
  handle.send(C{C::SetChatLocked{kContact, true}});
  ASSERT_TRUE(phone_state->wait_received(3, 30s));
  const auto received = phone_state->received();
  ASSERT_EQ(received.size(), 3u);
  std::set<std::string> indexes;
  for (const auto& p : received) {
    EXPECT_TRUE(p.accepted) << p.verdict;
    ASSERT_EQ(p.mutations.size(), 1u);
    indexes.insert(p.collection + " " + p.mutations[0].index_json);
  }
  EXPECT_EQ(indexes, (std::set<std::string>{R"(regular_high ["mute","15550001111@s.whatsapp.net"])",
                                            R"(regular_low ["lock","15550001111@s.whatsapp.net"])",
                                            R"(regular_low ["pin_v1","15550001111@s.whatsapp.net"])"}));
  auto muted = phone_state->value_of("regular_high", R"(["mute","15550001111@s.whatsapp.net"])");
  ASSERT_TRUE(muted);
  auto value = message_schema::SyncActionValue::decode(*muted);
  ASSERT_TRUE(value && value->mute_action);
  EXPECT_EQ(value->mute_action->muted, true);
  EXPECT_EQ(value->mute_action->mute_end_timestamp, until * 1000) << "the end in milliseconds";

  // The worker's "always" (-1, as 0 would be) is the service's mute without an end; then an unmute.
  const auto mute_value = [&] {
    auto v = message_schema::SyncActionValue::decode(
        *phone_state->value_of("regular_high", R"(["mute","15550001111@s.whatsapp.net"])"));
    return v && v->mute_action ? std::optional(*v->mute_action) : std::nullopt;
  };
  handle.send(C{C::SetChatMuted{kContact, -1}});
  ASSERT_TRUE(phone_state->wait_received(4, 30s));
  auto always = mute_value();
  ASSERT_TRUE(always);
  EXPECT_EQ(always->muted, true);
  EXPECT_EQ(always->mute_end_timestamp, -1);
  handle.send(C{C::SetChatMuted{kContact, std::nullopt}});
  ASSERT_TRUE(phone_state->wait_received(5, 30s));
  auto unmuted = mute_value();
  ASSERT_TRUE(unmuted);
  EXPECT_EQ(unmuted->muted, false);
  EXPECT_EQ(unmuted->mute_end_timestamp, 0);
  for (const auto& p : phone_state->received()) EXPECT_TRUE(p.accepted) << p.verdict;
}

TEST_F(Actions, ADirectChatGetsReadReceiptsOnlyWhileTheAccountSharesThem) {
  {
    std::lock_guard lock(privacy_mutex);
    read_receipts_privacy = "contacts";
  }
  connect();
  deliver_text("U1", "one");
  deliver_text("U2", "two");
  std::size_t from = seen.size();
  handle.send(C{C::MarkChatRead{kContact, true}});
  const auto* withheld = wait<WorkerReport::ReadReceiptsSetting>({}, 20s, from);
  ASSERT_NE(withheld, nullptr);
  EXPECT_EQ(withheld->flag, 1);
  ASSERT_TRUE(wait<WorkerReport::ChatUpdated>([](const auto& c) { return c.chat.id == kContact && c.chat.unread == 0; },
                                              20s, from));

  {
    std::lock_guard lock(privacy_mutex);
    read_receipts_privacy = "all";
  }
  deliver_text("U3", "three");
  from = seen.size();
  handle.send(C{C::MarkChatRead{kContact, true}});
  const auto* shared = wait<WorkerReport::ReadReceiptsSetting>({}, 20s, from);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->flag, 0);
  const auto sent = receipts.wait_for(1);
  ASSERT_EQ(sent.size(), 1u) << "the first reading sent none";
  EXPECT_EQ(receipt_ids(sent[0]), (std::vector<std::string>{"U3"}));
  EXPECT_EQ(sent[0].attr_text("to").value_or(""), kContact);
  EXPECT_FALSE(sent[0].attr_text("participant"));
}

TEST_F(Actions, APlayedVoiceMessageIsAcknowledgedAsPlayedWhileTheAccountSharesReceipts) {
  StanzaRecorder played;
  {
    std::lock_guard lock(privacy_mutex);
    read_receipts_privacy = "contacts";
  }
  connect();
  played.install(*server, cs::match("receipt", {{"type", "played"}}));
  deliver_text("V1", "a voice note stands in");
  deliver_text("V2", "and another");
  std::size_t from = seen.size();
  handle.send(C{C::SendPlayedReceipt{kContact, kContact, "V1"}});
  const auto* withheld = wait<WorkerReport::ReadReceiptsSetting>({}, 20s, from);
  ASSERT_NE(withheld, nullptr);
  EXPECT_EQ(withheld->flag, 1);
  {
    std::lock_guard lock(privacy_mutex);
    read_receipts_privacy = "all";
  }
  from = seen.size();
  handle.send(C{C::SendPlayedReceipt{kContact, kContact, "V2"}});
  ASSERT_TRUE(wait<WorkerReport::ReadReceiptsSetting>([](const auto& s) { return s.flag == 0; }, 20s, from));
  const auto sent = played.wait_for(1);
  ASSERT_EQ(sent.size(), 1u) << "the first one was withheld";
  EXPECT_EQ(receipt_ids(sent[0]), (std::vector<std::string>{"V2"}));
  EXPECT_EQ(sent[0].attr_text("to").value_or(""), kContact);
  EXPECT_FALSE(sent[0].attr_text("participant")) << "no participant outside groups";
}

TEST_F(Actions, AGroupsUnreadMessagesAreAcknowledgedPerSenderInRunsOf256) {
  prelink();
  {
    auto a = open_archive();
    ASSERT_TRUE(a.ensure_chat(kGroup, "Team"));
    auto put = [&](const std::string& id, const std::string& sender, std::int64_t t) {
      archive::StoredMessage m;
      m.chat = kGroup;
      m.id = id;
      m.sender = sender;
      m.timestamp = t;
      m.content = k::Text{"m", std::nullopt};
      ASSERT_TRUE(a.store_message(m));
    };
    for (int i = 0; i < 600; ++i) put("A" + std::to_string(1000 + i), kContact, kT + i);
    put("B1", kBob, kT + 700);
    put("velmora-call-1", kBob, kT + 701);
    put("velmora-timer-1", kBob, kT + 702);
    ASSERT_TRUE(a.set_unread_count(kGroup, 603));
  }
  // Whatever the privacy setting: groups always get their receipts.
  read_receipts_privacy = "nobody";
  connect();
  handle.send(C{C::MarkChatRead{kGroup, true}});
  const auto sent = receipts.wait_for(4);
  ASSERT_EQ(sent.size(), 4u);
  std::vector<std::string> alices;
  std::vector<std::size_t> runs;
  for (const auto& r : sent) {
    EXPECT_EQ(r.attr_text("to").value_or(""), kGroup);
    const auto ids = receipt_ids(r);
    if (r.attr_text("participant").value_or("") == kBob) {
      EXPECT_EQ(ids, (std::vector<std::string>{"B1"})) << "call entries and timer notices are never acknowledged";
      continue;
    }
    EXPECT_EQ(r.attr_text("participant").value_or(""), kContact);
    runs.push_back(ids.size());
    alices.insert(alices.end(), ids.begin(), ids.end());
  }
  EXPECT_EQ(runs, (std::vector<std::size_t>{256, 256, 88}));
  ASSERT_EQ(alices.size(), 600u);
  EXPECT_EQ(alices.front(), "A1599") << "newest first";
  EXPECT_EQ(std::set<std::string>(alices.begin(), alices.end()).size(), 600u);
}

}  // namespace
}  // namespace velmora::backend::testing::actions
