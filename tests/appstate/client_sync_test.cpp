// A real client logged in to the stand-in over a real store file: the phone's app-state mutations are
// fetched through the client's own info/queries, raise their events, set the own push name, and what was
// applied survives a restart of the client on the same file.
#include <gtest/gtest.h>
#include <orvalis/client/app_state_link.h>
#include <orvalis/core/event_bus.h>
#include <orvalis/features/chat_actions.h>
#include <orvalis/persistence/device_accessors.h>
#include <orvalis/receive/receive_path.h>
#include <velmora_test/chat_server/app_state_service.h>
#include <velmora_test/chat_server/message_ledger.h>
#include <velmora_test/chat_server/signal_peer.h>
#include <zadazi/appstate/keys.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "client_run.h"
#include "message_schema/common.schema.h"
#include "message_schema/control_message.schema.h"
#include "message_schema/message.schema.h"
#include "message_schema/sync_action.schema.h"

namespace orvalis::client {
namespace {

using namespace std::chrono_literals;
using persistence::WAPatchName;
namespace cs = velmora_test::chat_server;

const std::string kKeyId("\x00\x00\x00\x07", 4);
constexpr std::int64_t kTs = 1700000000000;

class Recorder final : public EventHandler {
 public:
  void handle_event(const std::shared_ptr<const ClientEvent>& event) override {
    if (!event->get<AppStateActionEvent>()) return;
    std::lock_guard lock(mutex_);
    events_.emplace_back(event->type, *event->get<AppStateActionEvent>());
    changed_.notify_all();
  }
  bool wait_for(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }
  std::vector<std::pair<EventType, AppStateActionEvent>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<EventType, AppStateActionEvent>> events_;
};

// The test's stand-in for the send path (which keeps its sessions with the phone): records every request to
// an own device and hands it to the test.
class RelaySender final : public AppStatePeerSender {
 public:
  bool keeps_sessions() const override { return true; }
  struct Sent {
    zadazi::binary::Jid device;
    std::vector<std::string> key_ids;
  };
  zadazi::runtime::Task<std::expected<void, zadazi::base::DynError>> send_peer_message(
      zadazi::binary::Jid device, std::string, const message_schema::Message& message) override {
    Sent sent{device, {}};
    if (message.protocol_message && message.protocol_message->app_state_sync_key_request) {
      for (const auto& k : message.protocol_message->app_state_sync_key_request->key_ids)
        sent.key_ids.push_back(k.field1.value_or(""));
    }
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(std::move(sent));
    }
    changed_.notify_all();
    co_return std::expected<void, zadazi::base::DynError>{};
  }
  std::optional<Sent> wait(std::size_t index, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return sent_.size() > index; })) return std::nullopt;
    return sent_[index];
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return sent_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Sent> sent_;
};

struct ClientSync : testing::LoggedInRig {
  std::shared_ptr<cs::AppStateService> phone;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  SubscriptionHandle subscription;

  void SetUp() override {
    device_registry = true;  // LID pairings are learned through it
    ASSERT_NO_FATAL_FAILURE(start_server());
    cs::Key32 key{};
    key.fill(0x5a);
    phone = std::make_shared<cs::AppStateService>(cs::to_bytes(kKeyId), key);
    phone->install(*server);
  }
  void start_client() {
    ASSERT_NO_FATAL_FAILURE(LoggedInRig::start_client());
    subscription = run->client->event_bus_ptr()->subscribe_handle(EventMask::all(), recorder);
    run_client();
  }
  // The key the phone shares reaches the store as a key share would.
  void share_key() {
    store::AppStateSyncKey key;
    key.key_data = zadazi::crypto::Secret<32>(std::span<const std::uint8_t, 32>(phone->key_data()));
    key.timestamp = 1700000000;
    ASSERT_TRUE(rt->block_on(run->store->set_app_state_sync_key(zadazi::appstate::bytes_of(kKeyId), key)));
  }
  void stop_client() {
    subscription.unsubscribe();
    LoggedInRig::stop_client();
  }
  persistence::ResyncOutcome resync(std::vector<WAPatchName> names) {
    auto done = rt->block_on(resync_app_state(*run->client, std::move(names), false, rt->now() + 20s));
    EXPECT_TRUE(done);
    return done ? std::move(*done) : persistence::ResyncOutcome(std::string("unfinished"));
  }
  void TearDown() override {
    subscription.unsubscribe();
    LoggedInRig::TearDown();
  }
};

std::vector<EventType> types_of(const std::vector<std::pair<EventType, AppStateActionEvent>>& events) {
  std::vector<EventType> out;
  for (const auto& [type, e] : events) out.push_back(type);
  return out;
}

// The mutations the protocol core keeps for itself: the LID-PN pairing of a chat reaches the mapping store,
// the latest status privacy setting the device record.
TEST_F(ClientSync, LidPairingsAndTheStatusPrivacySettingAreKept) {
  phone->add_patch("regular", {{false, R"(["pnForLidChat","987654@lid"])",
                                cs::sync_value::pn_for_lid_chat("15557654321@s.whatsapp.net")},
                               {false, R"(["status_privacy"])", cs::sync_value::status_privacy(1, {})}});
  phone->add_patch(
      "regular", {{false, R"(["status_privacy"])", cs::sync_value::status_privacy(2, {"15550000001@s.whatsapp.net"})}});
  start_client();
  share_key();
  auto done = resync({WAPatchName::Regular});
  ASSERT_TRUE(std::holds_alternative<persistence::ResyncDone>(done))
      << (std::holds_alternative<std::string>(done) ? std::get<std::string>(done) : "cancelled");

  auto mapping = rt->block_on(run->store->get_lid_mapping("987654"));
  ASSERT_TRUE(mapping && *mapping);
  const auto& row = **mapping;
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->phone_number, "15557654321");
  const auto record = run->pm->device_snapshot();
  ASSERT_TRUE(record && record->row.status_privacy);
  const auto stored = message_schema::StatusPrivacyAction::decode(
      std::span<const std::uint8_t>(record->row.status_privacy->data(), record->row.status_privacy->size()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->mode, 2);
  ASSERT_EQ(stored->field2.size(), 1u);
  EXPECT_EQ(stored->field2[0], "15550000001@s.whatsapp.net");
}

TEST_F(ClientSync, ThePhonesMutationsBecomeEventsAndSurviveARestart) {
  phone->add_patch("regular_high",
                   {{false, R"(["pin_v1","111@s.whatsapp.net"])", cs::sync_value::pin(true, kTs)},
                    {false, R"(["archive","222@s.whatsapp.net"])", cs::sync_value::archive(true, kTs)}});
  phone->add_patch("critical_block", {{false, R"(["setting_pushName"])", cs::sync_value::push_name("Ada")}});
  start_client();
  share_key();

  auto first = resync({WAPatchName::CriticalBlock, WAPatchName::RegularHigh});
  ASSERT_TRUE(std::holds_alternative<persistence::ResyncDone>(first))
      << (std::holds_alternative<std::string>(first) ? std::get<std::string>(first) : "cancelled");
  auto events = recorder->take();
  EXPECT_EQ(types_of(events),
            (std::vector<EventType>{EventType::SelfPushNameUpdated, EventType::PinUpdate, EventType::ArchiveUpdate}));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].second.new_name, "Ada");
  EXPECT_EQ(events[1].second.jid->to_string(), "111@s.whatsapp.net");
  EXPECT_EQ(persistence::push_name(*run->pm), "Ada");

  stop_client();
  phone->add_patch("regular_high",
                   {{false, R"(["pin_v1","111@s.whatsapp.net"])", cs::sync_value::pin(false, kTs + 1)}});
  start_client();
  auto second = resync({WAPatchName::CriticalBlock, WAPatchName::RegularHigh});
  ASSERT_TRUE(std::holds_alternative<persistence::ResyncDone>(second));
  events = recorder->take();
  ASSERT_EQ(types_of(events), (std::vector<EventType>{EventType::PinUpdate}));
  EXPECT_EQ(events[0].second.action->pin_action->pinned, false);
  EXPECT_FALSE(events[0].second.full_sync);
  const auto asks = phone->asks();
  ASSERT_GE(asks.size(), 2u);
  EXPECT_EQ(asks[asks.size() - 1],
            std::make_tuple(std::string("regular_high"), std::string("false"), std::string("1")));
  EXPECT_EQ(asks[asks.size() - 2],
            std::make_tuple(std::string("critical_block"), std::string("false"), std::string("1")));
}

TEST_F(ClientSync, ATamperedPatchFailsTheSyncAndKeepsTheStoredState) {
  phone->spoil_next_patch_mac();
  phone->add_patch("regular", {{false, R"(["pin_v1","111@s.whatsapp.net"])", cs::sync_value::pin(true, kTs)}});
  start_client();
  share_key();
  auto done = resync({WAPatchName::Regular});
  ASSERT_TRUE(std::holds_alternative<std::string>(done));
  EXPECT_EQ(std::get<std::string>(done), "patch MAC mismatch");
  EXPECT_TRUE(recorder->take().empty());
  auto stored = rt->block_on(run->store->get_app_state_version("regular"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_FALSE((**stored).has_value()) << "a refused patch stores nothing";
}

// A store without the phone's key: the sync asks the account's other devices for it, the phone shares it as
// an end-to-end message over the wire, and the waiting sync goes on and applies the collection.
TEST_F(ClientSync, AMissingKeyIsAskedOfTheOwnDevicesAndTheSharedKeyResumesTheSync) {
  phone->add_patch("regular", {{false, R"(["pin_v1","111@s.whatsapp.net"])", cs::sync_value::pin(true, kTs)}});
  auto ledger = std::make_shared<cs::MessageLedger>();
  ledger->install(*server);
  ASSERT_NO_FATAL_FAILURE(LoggedInRig::start_client());
  subscription = run->client->event_bus_ptr()->subscribe_handle(EventMask::all(), recorder);
  auto path = receive::install_receive_path(*run->client);
  auto relay = std::make_shared<RelaySender>();
  install_app_state_peer_sender(*run->client, relay);
  run_client();
  auto conn = server->wait_connection(0, 10s);
  ASSERT_TRUE(conn && conn->wait_established(10s));

  auto syncing = std::async(std::launch::async, [&] { return resync({WAPatchName::Regular}); });
  auto asked = relay->wait(0, 30s);
  ASSERT_TRUE(asked) << "no key request went out";
  EXPECT_EQ(asked->device.device, 0) << "no other device is known: the primary";
  EXPECT_EQ(asked->device.user.view(), "15551230000");
  EXPECT_EQ(asked->key_ids, std::vector<std::string>{kKeyId});

  // The phone answers with a key share.
  const cs::Address own{"15551230000", "s.whatsapp.net", 7};
  cs::SignalPeer primary(cs::Address{"15551230000", "s.whatsapp.net", 0}, 91);
  ASSERT_TRUE(primary.open_session(own, cs::bundle_of(run->pm->device_snapshot()->row, 7)));
  auto enc = primary.encrypt(
      own, cs::pad_plaintext(cs::app_state_key_share_payload(
               cs::to_bytes(kKeyId), cs::Bytes(phone->key_data().begin(), phone->key_data().end()), 1700000000)));
  ASSERT_TRUE(enc);
  auto share = cs::message_stanza("KS1", primary.address(), std::nullopt, 1700000100, {*enc});
  share.set("category", std::string("peer"));
  ASSERT_TRUE(ledger->deliver(*conn, share).ok);

  ASSERT_EQ(syncing.wait_for(60s), std::future_status::ready);
  auto done = syncing.get();
  ASSERT_TRUE(std::holds_alternative<persistence::ResyncDone>(done))
      << (std::holds_alternative<std::string>(done) ? std::get<std::string>(done) : "cancelled");
  EXPECT_EQ(types_of(recorder->take()), std::vector<EventType>{EventType::PinUpdate});
  EXPECT_EQ(relay->count(), 1u) << "the key is asked for once";
}

// The phone sends a collection back: it replaces the stored one, raises its events and survives a restart.
TEST_F(ClientSync, ACollectionThePhoneSendsBackIsRestoredAndSurvivesARestart) {
  phone->add_patch("regular_low", {{false, R"(["pin_v1","111@s.whatsapp.net"])", cs::sync_value::pin(true, kTs)},
                                   {false, R"(["archive","222@s.whatsapp.net"])", cs::sync_value::archive(true, kTs)}});
  phone->add_patch("regular_low", {{false, R"(["pin_v1","111@s.whatsapp.net"])", cs::sync_value::pin(false, kTs + 1)}});
  start_client();
  share_key();
  persistence::SnapshotRecovery answer;
  answer.collection = WAPatchName::RegularLow;
  answer.data = zadazi::base::Bytes::from_vector(phone->recovery_payload("regular_low"));
  answer.request_id = "R1";
  (void)offer_snapshot_recovery(*run->client, std::move(answer), true);
  ASSERT_TRUE(recorder->wait_for(2, 30s));
  auto events = recorder->take();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& [type, e] : events) EXPECT_TRUE(e.full_sync);
  auto stored = rt->block_on(run->store->get_app_state_version("regular_low"));
  ASSERT_TRUE(stored && *stored && (**stored).has_value());
  EXPECT_EQ((**stored)->version, 2u);

  stop_client();
  phone->add_patch("regular_low",
                   {{false, R"(["archive","222@s.whatsapp.net"])", cs::sync_value::archive(false, kTs + 2)}});
  start_client();
  auto next = resync({WAPatchName::RegularLow});
  ASSERT_TRUE(std::holds_alternative<persistence::ResyncDone>(next))
      << (std::holds_alternative<std::string>(next) ? std::get<std::string>(next) : "cancelled");
  EXPECT_EQ(types_of(recorder->take()), std::vector<EventType>{EventType::ArchiveUpdate})
      << "the restored state is the base the next patch applies to";
  EXPECT_EQ(std::get<2>(phone->asks().back()), "2");
}

// The user's own chat actions: each reaches the stand-in as a patch whose MACs, decrypted index and LT-hash
// the stand-in checks with its own code; the collection's version advances on both sides, and the follow-up
// sync brings the patch back as the action's event.
struct OwnAction {
  std::string name;
  std::string collection;
  std::string index;
  EventType event;
  std::function<features::ActionResult(Client&)> act;
  std::function<bool(const message_schema::SyncActionValue&)> value_ok;
};

std::expected<void, zadazi::base::DynError> finish(ClientSync& t, features::ActionResult task) {
  auto done = t.rt->block_on(std::move(task));
  if (!done) return std::unexpected(zadazi::base::make_error("the runtime stopped"));
  return std::move(*done);
}

std::uint64_t stored_version(ClientSync& t, const std::string& collection) {
  auto stored = t.rt->block_on(t.run->store->get_app_state_version(collection));
  return stored && *stored ? (**stored)->version : 0;
}

TEST_F(ClientSync, TheUsersChatActionsReachTheServerAsValidPatchesAndAdvanceTheVersion) {
  const zadazi::binary::Jid chat("15550100001", zadazi::binary::JidServer::Pn);
  const zadazi::binary::Jid group("120363000111", zadazi::binary::JidServer::Group);
  phone->add_patch("regular_high", {{false, R"(["mute","333@s.whatsapp.net"])", cs::sync_value::mute(true, -1, kTs)}});
  const std::vector<OwnAction> actions = {
      {"star", "regular_high", R"(["star","120363000111@g.us","3EB0AA","0","15550100001@s.whatsapp.net"])",
       EventType::StarUpdate,
       [&](Client& c) {
         return features::star_message(c, {group, "3EB0AA", false, chat}, true);
       },
       [](const auto& v) { return v.star_action && v.star_action->starred == true; }},
      {"archive", "regular_low", R"(["archive","15550100001@s.whatsapp.net"])", EventType::ArchiveUpdate,
       [&](Client& c) { return features::archive_chat(c, chat, true); },
       [](const auto& v) { return v.archive_chat_action && v.archive_chat_action->archived == true; }},
      {"pin", "regular_low", R"(["pin_v1","15550100001@s.whatsapp.net"])", EventType::PinUpdate,
       [&](Client& c) { return features::pin_chat(c, chat, true); },
       [](const auto& v) { return v.pin_action && v.pin_action->pinned == true; }},
      {"unmute", "regular_high", R"(["mute","15550100001@s.whatsapp.net"])", EventType::MuteUpdate,
       [&](Client& c) { return features::mute_chat(c, chat, std::nullopt); },
       [](const auto& v) {
         return v.mute_action && v.mute_action->muted == false && v.mute_action->mute_end_timestamp == 0;
       }},
  };
  start_client();
  share_key();
  auto ready = resync({WAPatchName::RegularHigh, WAPatchName::RegularLow});
  ASSERT_TRUE(std::holds_alternative<persistence::ResyncDone>(ready));
  (void)recorder->take();
  for (const auto& a : actions) {
    SCOPED_TRACE(a.name);
    const auto before = phone->version(a.collection);
    ASSERT_EQ(stored_version(*this, a.collection), before);
    auto sent = finish(*this, a.act(*run->client));
    ASSERT_TRUE(sent) << sent.error().alternate();
    const auto patch = phone->received().back();
    EXPECT_TRUE(patch.accepted) << patch.verdict;
    EXPECT_EQ(patch.collection, a.collection);
    EXPECT_EQ(patch.base_version, before);
    ASSERT_EQ(patch.mutations.size(), 1u);
    EXPECT_EQ(patch.mutations[0].index_json, a.index);
    EXPECT_FALSE(patch.mutations[0].remove);
    auto value = message_schema::SyncActionValue::decode(patch.mutations[0].value);
    ASSERT_TRUE(value);
    EXPECT_TRUE(a.value_ok(*value));
    EXPECT_GT(value->timestamp.value_or(0), 0);
    EXPECT_EQ(phone->version(a.collection), before + 1);
    EXPECT_EQ(stored_version(*this, a.collection), before + 1) << "the follow-up sync brought the patch back";
    ASSERT_TRUE(recorder->wait_for(1, 10s));
    EXPECT_EQ(types_of(recorder->take()), std::vector<EventType>{a.event});
  }
  EXPECT_EQ(phone->received()[0].mutations[0].action_version, 2u) << "the star action's version";
}

// The phone wrote after this device synced: the server answers the patch with a conflict and the newer
// patch; it is applied (its event raised), the patch is built on the new base and taken.
TEST_F(ClientSync, AConflictAppliesTheNewerPatchAndSendsThePatchAgainOnTheNewBase) {
  const zadazi::binary::Jid chat("15550100001", zadazi::binary::JidServer::Pn);
  start_client();
  share_key();
  ASSERT_TRUE(std::holds_alternative<persistence::ResyncDone>(resync({WAPatchName::RegularLow})));
  phone->add_patch("regular_low",
                   {{false, R"(["archive","222@s.whatsapp.net"])", cs::sync_value::archive(true, kTs)},
                    {false, R"(["pin_v1","15550100001@s.whatsapp.net"])", cs::sync_value::pin(false, kTs)}});
  auto sent = finish(*this, features::pin_chat(*run->client, chat, true));
  ASSERT_TRUE(sent) << sent.error().alternate();
  const auto received = phone->received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].verdict, "conflict");
  EXPECT_EQ(received[0].base_version, 0u);
  EXPECT_TRUE(received[1].accepted) << received[1].verdict;
  EXPECT_EQ(received[1].base_version, 1u) << "rebuilt on the phone's patch";
  EXPECT_EQ(phone->version("regular_low"), 2u);
  EXPECT_EQ(stored_version(*this, "regular_low"), 2u);
  auto pinned = phone->value_of("regular_low", R"(["pin_v1","15550100001@s.whatsapp.net"])");
  ASSERT_TRUE(pinned);
  auto value = message_schema::SyncActionValue::decode(*pinned);
  ASSERT_TRUE(value && value->pin_action);
  EXPECT_EQ(value->pin_action->pinned, true) << "this device's pin replaced the phone's";
  ASSERT_TRUE(recorder->wait_for(3, 10s));
  EXPECT_EQ(types_of(recorder->take()),
            (std::vector<EventType>{EventType::ArchiveUpdate, EventType::PinUpdate, EventType::PinUpdate}));
}

// A patch the server refuses changes nothing here; without a sync key nothing is sent at all.
TEST_F(ClientSync, ARefusedPatchLeavesTheLocalStateAsItWas) {
  const zadazi::binary::Jid chat("15550100001", zadazi::binary::JidServer::Pn);
  phone->add_patch("regular_high", {{false, R"(["mute","333@s.whatsapp.net"])", cs::sync_value::mute(true, -1, kTs)}});
  start_client();
  auto no_key = finish(*this, features::mute_chat(*run->client, chat, kTs + 3600000));
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message(), "no app state sync key available");
  EXPECT_TRUE(phone->received().empty());

  share_key();
  ASSERT_TRUE(std::holds_alternative<persistence::ResyncDone>(resync({WAPatchName::RegularHigh})));
  (void)recorder->take();
  const auto before = rt->block_on(run->store->get_app_state_version("regular_high"));
  ASSERT_TRUE(before && *before);
  phone->refuse("regular_high", 400);
  auto refused = finish(*this, features::mute_chat(*run->client, chat, kTs + 3600000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "app-state patch for regular_high rejected: fatal error 400: refused");
  ASSERT_EQ(phone->received().size(), 1u);
  EXPECT_FALSE(phone->received()[0].accepted);
  const auto after = rt->block_on(run->store->get_app_state_version("regular_high"));
  ASSERT_TRUE(after && *after);
  EXPECT_EQ(**after, **before) << "the stored state is untouched";
  EXPECT_EQ(phone->version("regular_high"), 1u);
  EXPECT_TRUE(recorder->take().empty());
}

}  // namespace
}  // namespace orvalis::client
