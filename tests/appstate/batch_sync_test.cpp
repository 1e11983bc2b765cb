// The batched sync against the stand-in's app-state service over the real stanza codecs, on a real keyed
// store file: the phone's mutations arrive page by page and become events, the state survives a reopen and
// the next sync asks from it, refusals sort the collection into the outcome, and a tampered patch stops the
// sync with the store at the last authentic patch. This device's own patches go the other way: built on the
// stored state, refused or taken by the service, and their conflicts resolved.
#include <gtest/gtest.h>
#include <orvalis/appstate/batch_sync.h>
#include <orvalis/appstate/patch_send.h>
#include <orvalis/appstate/sync_entry.h>
#include <orvalis/appstate/sync_reply.h>
#include <orvalis/sqlite_storage/sqlite_store.h>
#include <orvalis/sqlite_storage/testing/temp_dir.h>
#include <velmora_test/chat_server/app_state_service.h>
#include <velmora_test/chat_server/stanza.h>
#include <zadazi/binary/decoder.h>
#include <zadazi/binary/encoder.h>
#include <zadazi/appstate/hash.h>
#include <zadazi/runtime/semaphore.h>
#include <zadazi/runtime/test_runtime.h>

#include <tuple>

#include "message_schema/sync_action.schema.h"

namespace orvalis::appstate {
namespace {

namespace cs = velmora_test::chat_server;
using client::AppStateActionEvent;
using client::EventType;
using sqlite_storage::SqliteStore;
using zadazi::runtime::Task;
using zadazi::runtime::TestRuntime;

const std::string kKeyId("\x00\x00\x00\x01", 4);
constexpr std::int64_t kTs = 1700000000000;

cs::Key32 key_data() {
  cs::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x40 + i);
  return k;
}

// The client's request through the client's encoder and the stand-in's decoder, and the answer back the
// other way.
class WireChannel final : public SyncChannel {
 public:
  explicit WireChannel(cs::AppStateService& service) : service_(service) {}
  std::vector<std::string> key_requests;
  std::vector<std::pair<WAPatchName, std::string>> recoveries;
  bool keys_arrive = false;
  std::function<void()> on_key_request;
  // Runs before the service answers; an answer it gives goes back instead of the service's.
  std::function<std::optional<cs::Node>(const cs::Node& request)> intercept;

  Task<std::expected<zadazi::binary::Node, SyncSendFailure>> send_sync(
      zadazi::binary::Node sync, std::optional<zadazi::runtime::Duration>) override {
    zadazi::binary::Node iq("iq");
    iq.attrs.insert_str("id", "1");
    iq.attrs.insert_str("xmlns", kSyncNamespace);
    iq.attrs.insert_str("type", "set");
    iq.content = std::vector<zadazi::binary::Node>{std::move(sync)};
    auto wire = zadazi::binary::marshal_node(iq);
    EXPECT_TRUE(wire);
    auto request = cs::decode_stanza(*wire);
    EXPECT_TRUE(request);
    std::optional<cs::Node> instead;
    if (intercept) instead = intercept(*request);
    auto reply = cs::encode_stanza(instead ? *instead : service_.answer(*request));
    EXPECT_TRUE(reply);
    auto decoded = zadazi::binary::unmarshal_node(std::span<const std::uint8_t>(*reply).subspan(1));
    EXPECT_TRUE(decoded);
    co_return decoded->to_owned();
  }
  Task<bool> request_keys_and_wait(std::vector<std::string> key_ids, zadazi::runtime::Duration) override {
    key_requests.insert(key_requests.end(), key_ids.begin(), key_ids.end());
    if (on_key_request) on_key_request();
    co_return keys_arrive;
  }
  Task<void> request_app_state_keys(std::vector<std::string>, zadazi::runtime::Duration) override { co_return; }
  Task<void> request_snapshot_recovery(WAPatchName collection, const zadazi::base::DynError& error) override {
    recoveries.emplace_back(collection, error.message());
    co_return;
  }
  std::uint64_t generation() const override { return generation_; }
  bool usable_connection() const override { return usable; }
  std::uint64_t generation_ = 0;
  bool usable = true;
  std::map<std::string, cs::Bytes> blobs;  // the media hosts, by direct path
  std::vector<std::string> downloads;
  Task<std::expected<SharedBlob, zadazi::base::DynError>> download(
      message_schema::ExternalBlobReference reference) override {
    downloads.push_back(reference.direct_path.value_or(""));
    const auto found = blobs.find(reference.direct_path.value_or(""));
    if (found == blobs.end()) co_return std::unexpected(zadazi::base::make_error("404 from the media host"));
    co_return std::make_shared<const std::vector<std::uint8_t>>(found->second);
  }

 private:
  cs::AppStateService& service_;
};

class Recorder final : public client::EventHandler {
 public:
  std::vector<std::pair<EventType, AppStateActionEvent>> events;
  void handle_event(const std::shared_ptr<const client::ClientEvent>& event) override {
    if (const auto* e = event->get<AppStateActionEvent>()) events.emplace_back(event->type, *e);
  }
};

class BatchSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    subscription_ = bus_->subscribe_handle(client::EventMask::all(), recorder_);
    reopen();
    share_key();
  }
  void share_key() {
    store::AppStateSyncKey key;
    key.key_data = zadazi::crypto::Secret<32>(std::span<const std::uint8_t, 32>(service_->key_data()));
    key.timestamp = 1700000000;
    ASSERT_TRUE(*rt_->run(store_->set_app_state_sync_key(zadazi::appstate::bytes_of(kKeyId), key)));
  }
  void reopen(const std::string& file = "session.db") {
    processor_.reset();
    store_.reset();
    sqlite_storage::SqliteStoreConfig config;
    config.key.emplace(std::span<const std::uint8_t, 32>(sqlite_storage::testing::kTestKey));
    auto opened = rt_->run(SqliteStore::open(rt_, dir_.file(file), std::move(config)));
    ASSERT_TRUE(opened && *opened);
    store_ = **opened;
    processor_ = std::make_shared<AppStateProcessor>(store_, rt_);
  }
  std::expected<void, zadazi::base::DynError> sync(std::vector<WAPatchName> batch, SyncOutcome& outcome,
                                                   bool rebuild = false) {
    BatchSync deps{*processor_, channel_, ApplyTarget{bus_.get(), nullptr}};
    auto done = rt_->run(fetch_app_state_patches(deps, std::move(batch), outcome, rebuild));
    EXPECT_TRUE(done.has_value()) << "the sync did not finish";
    return done ? std::move(*done) : std::unexpected(zadazi::base::make_error("unfinished"));
  }
  std::vector<EventType> types() const {
    std::vector<EventType> out;
    for (const auto& [type, e] : recorder_->events) out.push_back(type);
    return out;
  }
  std::optional<store::HashState> stored(const std::string& name) {
    return **rt_->run(store_->get_app_state_version(name));
  }

  sqlite_storage::testing::TempDir dir_;
  std::shared_ptr<TestRuntime> rt_ = std::make_shared<TestRuntime>();
  std::shared_ptr<SqliteStore> store_;
  std::shared_ptr<AppStateProcessor> processor_;
  std::shared_ptr<cs::AppStateService> service_ =
      std::make_shared<cs::AppStateService>(cs::to_bytes(kKeyId), key_data());
  WireChannel channel_{*service_};
  std::shared_ptr<client::EventBus> bus_ = std::make_shared<client::EventBus>();
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  client::SubscriptionHandle subscription_;
};

TEST_F(BatchSyncTest, ThePhonesMutationsArrivePageByPageAndSurviveAReopen) {
  service_->add_patch("regular_high", {{false, R"(["pin_v1","111@s.whatsapp.net"])", cs::sync_value::pin(true, kTs)}});
  service_->add_patch("regular_high",
                      {{false, R"(["archive","222@s.whatsapp.net"])", cs::sync_value::archive(true, kTs + 1)}});
  service_->add_patch("regular_high",
                      {{false, R"(["mute","111@s.whatsapp.net"])", cs::sync_value::mute(true, kTs + 9, kTs + 2)}});
  service_->add_patch("regular", {{false, R"(["pin_v1","333@s.whatsapp.net"])", cs::sync_value::pin(true, kTs)}});
  service_->set_page_size(2);

  SyncOutcome outcome;
  ASSERT_TRUE(sync({WAPatchName::Regular, WAPatchName::RegularHigh}, outcome));
  EXPECT_EQ(outcome.synced, (std::vector<WAPatchName>{WAPatchName::Regular, WAPatchName::RegularHigh}));
  EXPECT_TRUE(outcome.retryable.empty());
  EXPECT_EQ(types(), (std::vector<EventType>{EventType::PinUpdate, EventType::PinUpdate, EventType::ArchiveUpdate,
                                             EventType::MuteUpdate}));
  const auto& pin = recorder_->events[1].second;
  EXPECT_EQ(pin.jid->to_string(), "111@s.whatsapp.net");
  EXPECT_TRUE(pin.full_sync);  // asked from nothing
  ASSERT_TRUE(pin.value_timestamp);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(pin.value_timestamp->time_since_epoch()).count(),
            kTs);
  EXPECT_EQ(pin.action->pin_action->pinned, true);
  using Ask = std::tuple<std::string, std::string, std::string>;
  EXPECT_EQ(
      service_->asks(),
      (std::vector<Ask>{{"regular", "true", "0"}, {"regular_high", "true", "0"}, {"regular_high", "false", "2"}}));
  EXPECT_EQ(stored("regular_high")->version, 3u);
  EXPECT_TRUE(stored("regular_high")->bootstrapped);

  reopen();
  recorder_->events.clear();
  service_->add_patch("regular_high",
                      {{false, R"(["pin_v1","111@s.whatsapp.net"])", cs::sync_value::pin(false, kTs + 5)},
                       {true, R"(["archive","222@s.whatsapp.net"])", cs::sync_value::archive(true, kTs)}});
  SyncOutcome again;
  ASSERT_TRUE(sync({WAPatchName::RegularHigh}, again));
  EXPECT_EQ(types(), (std::vector<EventType>{EventType::PinUpdate}));  // a REMOVE of archive raises nothing
  EXPECT_FALSE(recorder_->events[0].second.full_sync);
  EXPECT_EQ(recorder_->events[0].second.action->pin_action->pinned, false);
  EXPECT_EQ(std::get<2>(service_->asks().back()), "3");
  EXPECT_EQ(stored("regular_high")->version, 4u);
}

TEST_F(BatchSyncTest, RefusalsSortTheCollectionIntoTheOutcome) {
  service_->add_patch("regular", {{false, R"(["pin_v1","1@s.whatsapp.net"])", cs::sync_value::pin(true, kTs)}});
  SyncOutcome baseline;
  ASSERT_TRUE(sync({WAPatchName::Regular}, baseline));

  struct Row {
    std::string collection;
    std::uint16_t code;
    std::vector<WAPatchName> SyncOutcome::*list;
  };
  const Row rows[] = {
      {"regular_high", 404, &SyncOutcome::fatal},
      {"regular_low", 400, &SyncOutcome::fatal},
      {"regular_high", 500, &SyncOutcome::retryable},
      {"regular", 409, &SyncOutcome::synced},         // current, with a persisted baseline
      {"regular_low", 409, &SyncOutcome::retryable},  // no baseline
  };
  for (const auto& row : rows) {
    service_->refuse(row.collection, row.code);
    SyncOutcome outcome;
    const auto name = zadazi::appstate::patch_name_from_name(row.collection);
    ASSERT_TRUE(sync({name}, outcome)) << row.collection << " " << row.code;
    EXPECT_EQ(outcome.*row.list, std::vector<WAPatchName>{name}) << row.collection << " " << row.code;
  }
}

TEST_F(BatchSyncTest, ATamperedPatchStopsTheSyncAtTheLastAuthenticPatch) {
  service_->add_patch("regular_high", {{false, R"(["pin_v1","1@s.whatsapp.net"])", cs::sync_value::pin(true, kTs)}});
  service_->add_patch("regular_high",
                      {{false, R"(["archive","1@s.whatsapp.net"])", cs::sync_value::archive(true, kTs)}});
  service_->spoil_next_patch_mac();
  service_->add_patch("regular_high", {{false, R"(["mute","1@s.whatsapp.net"])", cs::sync_value::mute(true, 0, kTs)}});
  SyncOutcome outcome;
  auto done = sync({WAPatchName::RegularHigh}, outcome);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "patch MAC mismatch");
  // The two committed patches still reach the application.
  EXPECT_EQ(types(), (std::vector<EventType>{EventType::PinUpdate, EventType::ArchiveUpdate}));
  EXPECT_EQ(stored("regular_high")->version, 2u);
}

TEST_F(BatchSyncTest, ACollectionFailingItsRecordChecksIsRetriedAndNothingApplied) {
  service_->add_patch("regular_high", {{false, R"(["pin_v1","1@s.whatsapp.net"])", cs::sync_value::pin(true, kTs)}});
  service_->drop_next_patch_mac();
  service_->add_patch("regular_high",
                      {{false, R"(["archive","1@s.whatsapp.net"])", cs::sync_value::archive(true, kTs)}});
  SyncOutcome outcome;
  ASSERT_TRUE(sync({WAPatchName::RegularHigh}, outcome));
  EXPECT_EQ(outcome.retryable, std::vector<WAPatchName>{WAPatchName::RegularHigh});
  EXPECT_TRUE(recorder_->events.empty()) << "the valid first patch is not applied either";
  EXPECT_FALSE(stored("regular_high"));
}

TEST_F(BatchSyncTest, MissingKeysAreRequestedAndTheCollectionDeferred) {
  reopen("other.db");  // a store that never got the key share
  service_->add_patch("regular_high", {{false, R"(["pin_v1","1@s.whatsapp.net"])", cs::sync_value::pin(true, kTs)}});
  SyncOutcome outcome;
  ASSERT_TRUE(sync({WAPatchName::RegularHigh}, outcome));
  EXPECT_EQ(channel_.key_requests, std::vector<std::string>{kKeyId});
  EXPECT_EQ(outcome.retryable, std::vector<WAPatchName>{WAPatchName::RegularHigh});
  EXPECT_TRUE(recorder_->events.empty());
  EXPECT_FALSE(stored("regular_high"));

  // The share arrives while the sync waits: the collection is applied.
  channel_.keys_arrive = true;
  channel_.on_key_request = [this] { share_key(); };
  SyncOutcome later;
  ASSERT_TRUE(sync({WAPatchName::RegularHigh}, later));
  EXPECT_EQ(later.synced, std::vector<WAPatchName>{WAPatchName::RegularHigh});
  EXPECT_EQ(types(), std::vector<EventType>{EventType::PinUpdate});
}

std::vector<std::string> asked_names(const cs::AppStateService& service) {
  std::vector<std::string> out;
  for (const auto& [name, snapshot, version] : service.asks()) out.push_back(name);
  return out;
}

TEST_F(BatchSyncTest, TheEntryReservesInOrderAndSortsWhatItCouldNotReserve) {
  service_->add_patch("regular_low", {{false, R"(["pin_v1","1@s.whatsapp.net"])", cs::sync_value::pin(true, kTs)}});
  auto registry = std::make_shared<CollectionWriterRegistry>();
  auto held = registry->try_reserve(WAPatchName::Regular, WriterKind::Sync);
  SyncEntry entry{*processor_, *registry, channel_, ApplyTarget{bus_.get(), nullptr}};
  auto done = rt_->run(sync_app_state(
      entry, SyncScope{std::nullopt, 0},
      {WAPatchName::RegularLow, WAPatchName::Regular, WAPatchName::CriticalBlock, WAPatchName::RegularLow}, false,
      false));
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(asked_names(*service_), (std::vector<std::string>{"critical_block", "regular_low"}))
      << "repeats removed, ascending, the held one left out";
  EXPECT_EQ((*done)->skipped, std::vector<WAPatchName>{WAPatchName::Regular}) << "a Sync holder without a deadline";
  EXPECT_EQ((*done)->synced, (std::vector<WAPatchName>{WAPatchName::CriticalBlock, WAPatchName::RegularLow}));
  EXPECT_FALSE(registry->is_held(WAPatchName::RegularLow)) << "every guard released";
  EXPECT_TRUE(registry->is_held(WAPatchName::Regular));
}

TEST_F(BatchSyncTest, ALapsedScopeReservesNothingAndAsksNothing) {
  auto registry = std::make_shared<CollectionWriterRegistry>();
  SyncEntry entry{*processor_, *registry, channel_, ApplyTarget{bus_.get(), nullptr}};
  rt_->advance(std::chrono::seconds(5));
  struct Row {
    SyncScope scope;
    std::uint64_t generation;
  };
  const Row rows[] = {{SyncScope{rt_->now() - std::chrono::seconds(1), 0}, 0}, {SyncScope{std::nullopt, 0}, 1}};
  for (const auto& row : rows) {
    channel_.generation_ = row.generation;
    auto done =
        rt_->run(sync_app_state(entry, row.scope, {WAPatchName::Regular, WAPatchName::RegularHigh}, false, false));
    ASSERT_TRUE(done && *done);
    EXPECT_EQ((*done)->retryable, (std::vector<WAPatchName>{WAPatchName::Regular, WAPatchName::RegularHigh}));
    EXPECT_FALSE((*done)->asked_server);
  }
  EXPECT_EQ(service_->requests(), 0);
}

TEST_F(BatchSyncTest, OneCollectionIsFetchedPageByPageFromItsStoredVersion) {
  for (int i = 0; i < 3; ++i) {
    service_->add_patch("regular",
                        {{false, R"(["pin_v1","1@s.whatsapp.net"])", cs::sync_value::pin(i % 2 == 0, kTs + i)}});
  }
  service_->set_page_size(2);
  BatchSync deps{*processor_, channel_, ApplyTarget{bus_.get(), nullptr}};
  auto done = rt_->run(fetch_app_state_patch_batch(deps, WAPatchName::Regular, false));
  ASSERT_TRUE(done && *done) << (done && !*done ? done->error().message() : "unfinished");
  EXPECT_FALSE(**done) << "completed";
  using Ask = std::tuple<std::string, std::string, std::string>;
  EXPECT_EQ(service_->asks(), (std::vector<Ask>{{"regular", "true", "0"}, {"regular", "false", "2"}}));
  EXPECT_EQ(types(), (std::vector<EventType>{EventType::PinUpdate, EventType::PinUpdate, EventType::PinUpdate}));
  EXPECT_TRUE(recorder_->events[0].second.full_sync);
  EXPECT_EQ(stored("regular")->version, 3u);

  channel_.usable = false;
  auto deferred = rt_->run(fetch_app_state_patch_batch(deps, WAPatchName::Regular, false));
  ASSERT_TRUE(deferred && *deferred);
  EXPECT_TRUE(**deferred);
  EXPECT_EQ(service_->asks().size(), 2u) << "nothing sent without a usable connection";
}

TEST_F(BatchSyncTest, AFetchRefusedWithoutProgressFailsWithTheRefusal) {
  service_->add_patch("regular", {{false, R"(["pin_v1","1@s.whatsapp.net"])", cs::sync_value::pin(true, kTs)}});
  BatchSync deps{*processor_, channel_, ApplyTarget{bus_.get(), nullptr}};
  ASSERT_TRUE(rt_->run(fetch_app_state_patch_batch(deps, WAPatchName::Regular, false)));
  service_->refuse("regular", 404);
  auto fatal = rt_->run(fetch_app_state_patch_batch(deps, WAPatchName::Regular, false));
  ASSERT_TRUE(fatal && !*fatal);
  EXPECT_TRUE(fatal->error().message().starts_with("app-state sync for Regular refused fatally by the server (404): "))
      << fatal->error().message();
  service_->refuse("regular", 409);
  auto conflict = rt_->run(fetch_app_state_patch_batch(deps, WAPatchName::Regular, false));
  ASSERT_TRUE(conflict && *conflict) << "a conflict with nothing more to send ends normally";
}

// Mutation lists kept on the media hosts: each distinct blob is downloaded once and its mutations applied;
// a blob the hosts do not have leaves the collection retryable with nothing of it applied.
TEST_F(BatchSyncTest, ExternalMutationListsAreDownloadedOnceAndApplied) {
  service_->externalise_next_patch("/v/t62/app-state-1");
  service_->add_patch("regular", {{false, R"(["pin_v1","1@s.whatsapp.net"])", cs::sync_value::pin(true, kTs)},
                                  {false, R"(["archive","2@s.whatsapp.net"])", cs::sync_value::archive(true, kTs)}});
  service_->add_patch("regular", {{false, R"(["mute","1@s.whatsapp.net"])", cs::sync_value::mute(true, 0, kTs)}});
  SyncOutcome missing;
  auto first = sync({WAPatchName::Regular}, missing);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(missing.retryable, std::vector<WAPatchName>{WAPatchName::Regular});
  EXPECT_TRUE(recorder_->events.empty());
  EXPECT_FALSE(stored("regular"));

  channel_.blobs = service_->blobs();
  channel_.downloads.clear();
  SyncOutcome outcome;
  auto second = sync({WAPatchName::Regular}, outcome);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(outcome.synced, std::vector<WAPatchName>{WAPatchName::Regular});
  EXPECT_EQ(channel_.downloads, std::vector<std::string>{"/v/t62/app-state-1"});
  EXPECT_EQ(types(), (std::vector<EventType>{EventType::PinUpdate, EventType::ArchiveUpdate, EventType::MuteUpdate}));
  EXPECT_EQ(stored("regular")->version, 2u);
}

}  // namespace
}  // namespace orvalis::appstate

namespace orvalis::appstate {
namespace {

// This device's own patches against the same service: the stand-in checks each with its own code.
class PatchSendTest : public BatchSyncTest, public PatchSendSide {
 protected:
  Task<std::expected<bool, zadazi::base::DynError>> sync_collection(WAPatchName collection) override {
    ++syncs;
    BatchSync deps{*processor_, channel_, ApplyTarget{bus_.get(), nullptr}};
    co_return co_await fetch_app_state_patch_batch(deps, collection, false);
  }
  message_schema::SyncdMutation pin(const std::string& chat, bool pinned) {
    const auto keys = zadazi::appstate::derive_mutation_keys(std::span<const std::uint8_t>(service_->key_data()));
    message_schema::SyncActionValue value;
    value.timestamp = kTs;
    value.pin_action.emplace().pinned = pinned;
    std::array<std::uint8_t, 16> iv{};
    iv.fill(7);
    const std::string index = R"(["pin_v1",")" + chat + R"("])";
    return zadazi::appstate::encode_mutation(zadazi::appstate::SyncdOperation::SET, zadazi::appstate::bytes_of(index),
                                             value, keys, zadazi::appstate::bytes_of(kKeyId), iv, 5)
        .mutation;
  }
  std::expected<void, zadazi::base::DynError> send(std::vector<message_schema::SyncdMutation> mutations,
                                                   const std::string& collection = "regular_low") {
    PatchSend deps{*processor_, *writers, lock, channel_, ApplyTarget{bus_.get(), nullptr}, *this};
    auto done = rt_->run(send_app_state_patch(deps, collection, std::move(mutations)));
    EXPECT_TRUE(done.has_value()) << "the patch send did not finish";
    return done ? std::move(*done) : std::unexpected(zadazi::base::make_error("unfinished"));
  }
  void bootstrap(const std::string& collection = "regular_low") {
    SyncOutcome outcome;
    ASSERT_TRUE(sync({zadazi::appstate::patch_name_from_name(collection)}, outcome));
    recorder_->events.clear();
  }

  int syncs = 0;
  std::shared_ptr<CollectionWriterRegistry> writers = std::make_shared<CollectionWriterRegistry>();
  zadazi::runtime::AsyncMutex lock;
};

TEST_F(PatchSendTest, AnUnbootstrappedCollectionIsSyncedFirstAndAFreshStateSendsVersionZero) {
  ASSERT_TRUE(send({pin("1@s.whatsapp.net", true)}));
  EXPECT_EQ(syncs, 2) << "the bootstrap, then the sync after the accepted patch";
  const auto received = service_->received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0].accepted) << received[0].verdict;
  EXPECT_EQ(received[0].base_version, 0u);
  EXPECT_EQ(stored("regular_low")->version, 1u);
  EXPECT_EQ(types(), std::vector<EventType>{EventType::PinUpdate}) << "the patch came back with the sync";
}

TEST_F(PatchSendTest, WithoutASyncKeyNothingIsSent) {
  reopen("keyless.db");
  bootstrap();
  const auto asked = service_->requests();
  auto done = send({pin("1@s.whatsapp.net", true)});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "No app state sync key available");
  EXPECT_EQ(service_->requests(), asked);
}

TEST_F(PatchSendTest, RefusalsEndAtOnceAndLeaveTheStoredStateAlone) {
  bootstrap();
  const auto before = stored("regular_low");
  struct Row {
    std::uint16_t code;
    std::string error;
  };
  const Row rows[] = {
      {400, "app-state patch for regular_low rejected: fatal error 400: refused"},
      {503, "app-state patch for regular_low rejected: retryable error 503: refused"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    const auto sent_before = service_->received().size();
    service_->refuse("regular_low", row.code, 2);
    auto done = send({pin("1@s.whatsapp.net", true)});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), row.error);
    EXPECT_EQ(service_->received().size(), sent_before + 1) << "no second attempt";
    EXPECT_EQ(stored("regular_low"), before);
    service_->refuse("regular_low", row.code, 0);
  }
  EXPECT_TRUE(recorder_->events.empty());
}

TEST_F(PatchSendTest, EveryAttemptConflictingEndsAfterFive) {
  bootstrap();
  int phone_writes = 0;
  channel_.intercept = [&](const cs::Node& request) -> std::optional<cs::Node> {
    const auto* sync = request.child("sync");
    const auto* collection = sync ? sync->child("collection") : nullptr;
    if (collection && collection->child("patch")) {
      // The phone writes just before every patch of this device arrives.
      service_->add_patch("regular_low", {{false, R"(["archive","9@s.whatsapp.net"])",
                                           cs::sync_value::archive(phone_writes % 2 == 0, kTs + phone_writes)}});
      ++phone_writes;
    }
    return std::nullopt;
  };
  auto done = send({pin("1@s.whatsapp.net", true)});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "app-state patch for regular_low still conflicting after 5 attempts");
  EXPECT_EQ(phone_writes, 5);
  EXPECT_EQ(stored("regular_low")->version, 5u) << "every conflicting patch was applied";
  EXPECT_EQ(recorder_->events.size(), 5u);
}

TEST_F(PatchSendTest, AConflictThatDoesNotMoveTheBaseEndsAtOnce) {
  bootstrap();
  service_->refuse("regular_low", 409);  // a conflict without newer patches
  auto done = send({pin("1@s.whatsapp.net", true)});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            "app-state patch for regular_low conflicted on v0 and the collection could not be "
            "recovered");
  EXPECT_EQ(done.error().alternate(),
            "app-state patch for regular_low conflicted on v0 and the collection could not be recovered: recovering "
            "regular_low did not move it past v0");
  EXPECT_EQ(service_->received().size(), 1u);
}

TEST_F(PatchSendTest, AVerdictForAnotherCollectionFailsAndNoVerdictCountsAsTaken) {
  bootstrap();
  channel_.intercept = [](const cs::Node& request) -> std::optional<cs::Node> {
    return cs::iq_result(request, cs::Node::Children{cs::Node(
                                      "sync", {}, cs::Node::Children{cs::Node("collection", {{"name", "regular"}})})});
  };
  auto other = send({pin("1@s.whatsapp.net", true)});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "app-state patch response collection mismatch: requested regular_low, got regular");
  channel_.intercept = [](const cs::Node& request) -> std::optional<cs::Node> {
    if (request.child("sync")->child("collection")->child("patch")) return cs::iq_result(request);
    return std::nullopt;
  };
  const auto synced = syncs;
  EXPECT_TRUE(send({pin("1@s.whatsapp.net", true)}));
  EXPECT_EQ(syncs, synced + 1) << "taken, then synced";
}

// The previous values the patch's hash takes out: the stored value of each index, nothing for an index
// without one, and no table of what the same patch set before.
TEST(OutgoingPatch, TheHashTakesOutOnlyStoredValues) {
  cs::Key32 data = key_data();
  const auto keys = zadazi::appstate::derive_mutation_keys(std::span<const std::uint8_t>(data));
  const auto encode = [&](zadazi::appstate::SyncdOperation op, const std::string& index, bool flag) {
    message_schema::SyncActionValue value;
    value.pin_action.emplace().pinned = flag;
    std::array<std::uint8_t, 16> iv{};
    return zadazi::appstate::encode_mutation(op, zadazi::appstate::bytes_of(index), value, keys,
                                             zadazi::appstate::bytes_of(kKeyId), iv, 5);
  };
  using Op = zadazi::appstate::SyncdOperation;
  const auto a = encode(Op::SET, R"(["pin_v1","1@s.whatsapp.net"])", true);
  const auto remove_b = encode(Op::REMOVE, R"(["pin_v1","2@s.whatsapp.net"])", false);
  const auto index_of = [](const zadazi::appstate::EncodedMutation& m) { return *m.mutation.record->index->blob; };

  // A REMOVE of an index with nothing stored subtracts nothing.
  zadazi::appstate::HashState empty;
  auto built = build_outgoing_patch(empty, "regular_low", {remove_b.mutation}, keys, kKeyId, {});
  ASSERT_TRUE(built);
  EXPECT_EQ(empty.hash, (std::array<std::uint8_t, 128>{}));
  EXPECT_EQ(empty.version, 1u);

  // Two SETs of one stored index each take the stored value out.
  zadazi::appstate::HashState twice;
  zadazi::appstate::HashState once;
  const std::vector<std::uint8_t> old(32, 0x11);
  zadazi::appstate::PreviousValueMacs stored{{index_of(a), old}};
  ASSERT_TRUE(build_outgoing_patch(twice, "regular_low", {a.mutation, a.mutation}, keys, kKeyId, stored));
  ASSERT_TRUE(build_outgoing_patch(once, "regular_low", {a.mutation, a.mutation}, keys, kKeyId, {}));
  zadazi::appstate::HashState expected = once;
  zadazi::appstate::HashState minus;
  message_schema::SyncdMutation removal;
  removal.operation = 1;
  removal.record.emplace().index.emplace().blob = index_of(a);
  (void)zadazi::appstate::apply_mutations(minus, std::vector{removal, removal},
                                          zadazi::appstate::stored_value_lookup(stored));
  for (std::size_t i = 0; i < 64; ++i) {
    const unsigned e = expected.hash[2 * i] | (expected.hash[2 * i + 1] << 8);
    const unsigned m = minus.hash[2 * i] | (minus.hash[2 * i + 1] << 8);
    const unsigned sum = (e + m) & 0xffff;
    ASSERT_EQ(twice.hash[2 * i] | (twice.hash[2 * i + 1] << 8), sum) << "lane " << i;
  }

  // An unknown operation ends the build before the state changes.
  auto odd = a.mutation;
  odd.operation = 7;
  zadazi::appstate::HashState untouched;
  auto refused = build_outgoing_patch(untouched, "regular_low", {odd}, keys, kKeyId, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(untouched.version, 0u);
}

}  // namespace
}  // namespace orvalis::appstate
