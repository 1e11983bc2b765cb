#include "internal/app_state_sync_link.h"

#include <orvalis/appstate/background_sync.h>
#include <orvalis/appstate/batch_sync.h>
#include <orvalis/appstate/key_requests.h>
#include <orvalis/appstate/patch_send.h>
#include <orvalis/appstate/recovery_payload.h>
#include <orvalis/appstate/recovery_request.h>
#include <orvalis/appstate/restore.h>
#include <orvalis/appstate/sync_entry.h>
#include <orvalis/appstate/sync_reply.h>
#include <orvalis/media/media_conn_cache.h>
#include <orvalis/media/media_download.h>
#include <orvalis/media/media_fetch.h>
#include <orvalis/persistence/device_accessors.h>
#include <orvalis/persistence/device_command.h>
#include <orvalis/persistence/persistence_manager.h>
#include <platform/log/log.h>
#include <zadazi/crypto/random.h>
#include <zadazi/iq/info_query.h>
#include <zadazi/iq/message_id.h>
#include <zadazi/runtime/blocking.h>
#include <zadazi/runtime/semaphore.h>
#include <zadazi/runtime/timeout.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "internal/client_impl.h"
#include "internal/client_members.h"
#include "internal/stanza_ops.h"
#include "message_schema/sync_action.schema.h"
#include "orvalis/client/app_state_link.h"
#include "orvalis/client/client.h"
#include "orvalis/client/client_caches.h"
#include "orvalis/client/client_signal_operations.h"
#include "orvalis/client/e2e_sessions.h"
#include "orvalis/client/lid_pn_ops.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/core/event_bus.h"
#include "orvalis/core/lifecycle.h"

namespace orvalis::client {

using persistence::AppStateSyncResult;
using persistence::WAPatchName;
using zadazi::runtime::Task;

namespace {

constexpr std::string_view kAppStateLog = "orvalis::client::app_state";

bool connection_lost(const IqError& e) {
  switch (e.kind()) {
    case IqError::Kind::NotConnected:
    case IqError::Kind::Socket:
    case IqError::Kind::Disconnected:
    case IqError::Kind::InternalChannelClosed:
      return true;
    default:
      return false;
  }
}

class ClientAccount final : public appstate::AccountEffects {
 public:
  explicit ClientAccount(Client& client) : client_(client) {}
  std::string push_name() const override { return persistence::push_name(client_.persistence()); }
  Task<void> set_push_name(std::string name) override {
    // Named first: g++ 12 mishandles braced temporaries inside a co_await expression.
    persistence::DeviceCommand command = persistence::cmd::SetPushName{std::move(name)};
    auto task = client_.persistence().process_device_command(std::move(command));
    co_await std::move(task);
  }
  Task<void> set_nct_salt(std::optional<std::string> salt) override {
    std::optional<store::Bytes> bytes;
    if (salt) bytes = store::Bytes::copy_from(*salt);
    persistence::DeviceCommand command = persistence::cmd::SetNctSalt{std::move(bytes)};
    auto task = client_.persistence().process_device_command(std::move(command));
    co_await std::move(task);
  }
  Task<void> send_available_presence() override {
    if (!client_.auto_available_presence().load()) co_return;
    auto sent = co_await send_presence(client_, true);
    if (!sent) {
      platform::log::warn("Client/AppState", "Failed to send presence after pushname sync: {}", sent.error().message());
    } else {
      platform::log::debug("Client/AppState", "Sent presence after receiving initial pushname from app state sync");
    }
  }
  bool is_own_jid(const zadazi::binary::Jid& jid) const override {
    return persistence::is_own_jid(client_.persistence(), jid);
  }

 private:
  Client& client_;
};

// The side effects the protocol core keeps: the status privacy setting into the device record, LID-PN
// pairings through the client's mapping-learning path.
class ClientSideEffects final : public appstate::AppStateSideEffects {
 public:
  explicit ClientSideEffects(std::weak_ptr<Client> client) : client_(std::move(client)) {}
  store::StoreTask<void> store_status_privacy(const message_schema::StatusPrivacyAction& action) override {
    auto client = client_.lock();
    if (!client) co_return std::unexpected(dropped("status privacy"));
    persistence::DeviceCommand command =
        persistence::cmd::SetStatusPrivacy{store::Bytes::from_vector(action.encode_to_vec())};
    auto task = client->persistence().try_device_command(std::move(command));
    co_return co_await std::move(task);
  }
  store::StoreTask<void> store_lid_pn_mappings(std::vector<std::pair<std::string, std::string>> pairs) override {
    auto client = client_.lock();
    if (!client) co_return std::unexpected(dropped("mapping"));
    for (const auto& [lid, pn] : pairs) {
      // The learning path keeps the two users; the pairs were parsed as such addresses already.
      auto lid_jid = zadazi::binary::parse_jid(lid);
      auto pn_jid = zadazi::binary::parse_jid(pn);
      if (!lid_jid || !pn_jid) continue;
      std::vector<devices::LidPnPair> one;
      one.push_back({std::string(lid_jid->user.view()), std::string(pn_jid->user.view())});
      auto learned =
          co_await persist_lid_pn_mapping(*client, std::move(one), devices::LearningSource::Other, LearningOptions{});
      if (!learned) {
        platform::log::warn(kAppStateLog, "Failed to persist a LID mapping from app state: {}",
                            learned.error().message());
        co_return std::unexpected(store::StoreError::database(store::text_cause(learned.error().message())));
      }
    }
    co_return store::StoreResult<void>{};
  }

 private:
  static store::StoreError dropped(std::string_view what) {
    return store::StoreError::database(
        store::text_cause("app-state client dropped before " + std::string(what) + " persistence"));
  }
  std::weak_ptr<Client> client_;
};

class ProcessorHolder final : public AppStateProcessor {
 public:
  explicit ProcessorHolder(std::shared_ptr<appstate::AppStateProcessor> core) : core_(std::move(core)) {}
  appstate::AppStateProcessor& core() const noexcept { return *core_; }

 private:
  std::shared_ptr<appstate::AppStateProcessor> core_;
};

// What the app-state requests need of the client: its own addresses and devices, sessions, message ids and
// the installed end-to-end sender.
class ClientMessenger final : public appstate::PeerMessenger {
 public:
  explicit ClientMessenger(std::weak_ptr<Client> client) : client_(std::move(client)) {}
  std::optional<zadazi::binary::Jid> own_address() const override {
    auto client = client_.lock();
    if (!client) return std::nullopt;
    const auto snapshot = client->persistence().device_snapshot();
    return snapshot ? snapshot->row.pn : std::nullopt;
  }
  std::optional<zadazi::binary::Jid> own_lid() const override {
    auto client = client_.lock();
    return client ? persistence::own_lid(client->persistence()) : std::nullopt;
  }
  Task<std::expected<std::vector<zadazi::binary::Jid>, zadazi::base::DynError>> devices_of(
      std::vector<zadazi::binary::Jid> users) override {
    auto client = client_.lock();
    if (!client) co_return std::unexpected(zadazi::base::make_error("app-state client dropped"));
    auto found = co_await client->signal_operations().get_devices_for_users(std::move(users));
    if (!found) co_return std::unexpected(zadazi::base::make_error(std::move(found).error()));
    co_return std::move(*found);
  }
  Task<std::expected<void, zadazi::base::DynError>> ensure_session(zadazi::binary::Jid device) override {
    auto client = client_.lock();
    if (!client) co_return std::unexpected(zadazi::base::make_error("app-state client dropped"));
    if (auto sender = app_state_peer_sender(*client); sender && sender->keeps_sessions())
      co_return std::expected<void, zadazi::base::DynError>{};
    std::vector<zadazi::binary::Jid> one{std::move(device)};
    co_return co_await ensure_e2e_sessions(*client, one);
  }
  std::string new_message_id() override {
    auto client = client_.lock();
    if (!client) return {};
    return std::string(zadazi::iq::new_message_id(client->wall_clock_ms(), own_address()).view());
  }
  Task<std::expected<void, zadazi::base::DynError>> send_message(zadazi::binary::Jid device, std::string id,
                                                                 const message_schema::Message& message) override {
    auto client = client_.lock();
    if (!client) co_return std::unexpected(zadazi::base::make_error("app-state client dropped"));
    auto sender = app_state_peer_sender(*client);
    if (!sender) co_return std::unexpected(zadazi::base::make_error(std::string(kNoPeerSender)));
    client.reset();
    co_return co_await sender->send_peer_message(std::move(device), std::move(id), message);
  }
  std::int64_t unix_millis() const override {
    auto client = client_.lock();
    return client ? client->wall_clock_ms() : 0;
  }

 private:
  std::weak_ptr<Client> client_;
};

std::uint64_t generation_of(const Client& client) { return client.lifecycle().generation_cell()->load(); }
bool ready(const Client& client) {
  return !client.lifecycle().is_shut_down() && client.lifecycle().readiness() == Readiness::Ready;
}

class ClientRecoveryConnection final : public appstate::RecoveryConnection {
 public:
  explicit ClientRecoveryConnection(std::weak_ptr<Client> client) : client_(std::move(client)) {}
  Task<std::optional<std::string>> ab_prop_text(std::int32_t code) override {
    auto client = client_.lock();
    if (!client) co_return std::nullopt;
    auto props = client->caches().ab_props();
    client.reset();
    co_return co_await props->get_value(code);
  }
  std::uint64_t generation() const override {
    auto client = client_.lock();
    return client ? generation_of(*client) : 0;
  }
  bool authenticated() const override {
    auto client = client_.lock();
    return client && ready(*client);
  }
  Task<std::expected<void, zadazi::base::DynError>> wait_authenticated(zadazi::runtime::Duration limit) override {
    auto client = client_.lock();
    if (!client) co_return std::unexpected(zadazi::base::make_error("snapshot recovery connection is Finished"));
    auto runtime = client->runtime();
    const auto until = runtime->now() + limit;
    for (;;) {
      auto& impl = client->impl();
      auto ready_listener = impl.ready_event.listen();
      auto life = impl.lifecycle_event.listen();
      if (ready(*client)) co_return std::expected<void, zadazi::base::DynError>{};
      if (client->lifecycle().is_shut_down() || client->lifecycle().readiness() == Readiness::Closed)
        co_return std::unexpected(zadazi::base::make_error("snapshot recovery connection is Finished"));
      client.reset();
      const auto left = until - runtime->now();
      auto woke = left > zadazi::runtime::Duration::zero()
                      ? co_await zadazi::runtime::runtime_timeout(
                            *runtime, left, zadazi::runtime_internal::race(ready_listener.wait(), life.wait()))
                      : std::expected<void, zadazi::runtime::RuntimeError>(
                            std::unexpected(zadazi::runtime::RuntimeError::Elapsed));
      if (!woke)
        co_return std::unexpected(
            zadazi::base::make_error("timed out waiting for an authenticated recovery connection"));
      client = client_.lock();
      if (!client) co_return std::unexpected(zadazi::base::make_error("snapshot recovery connection is Finished"));
    }
  }

 private:
  std::weak_ptr<Client> client_;
};

// External app-state blobs from the media hosts, as media of type AppState, under one memory budget.
class ClientBlobDownloader final : public appstate::BlobDownloader {
 public:
  ClientBlobDownloader(std::weak_ptr<Client> client, std::shared_ptr<zadazi::runtime::Runtime> runtime)
      : client_(client),
        runtime_(std::move(runtime)),
        conn_(
            [client](zadazi::iq::InfoQuery query) -> Task<std::expected<zadazi::binary::Node, IqError>> {
              auto owner = client.lock();
              if (!owner) co_return std::unexpected(IqError::not_connected());
              auto reply = co_await send_iq(*owner, std::move(query));
              if (!reply) co_return std::unexpected(std::move(reply).error());
              co_return **reply;
            },
            [rt = runtime_] { return static_cast<std::uint64_t>(std::max<std::int64_t>(rt->now().count(), 0)); },
            [client] {
              auto owner = client.lock();
              return owner ? generation_of(*owner) : 0;
            }) {}

  Task<std::expected<appstate::SharedBlob, zadazi::base::DynError>> download(
      message_schema::ExternalBlobReference reference) override {
    const auto bytes_of = [](const std::optional<std::string>& s) -> std::optional<std::vector<std::uint8_t>> {
      if (!s) return std::nullopt;
      return std::vector<std::uint8_t>(s->begin(), s->end());
    };
    media::Downloadable item;
    item.direct_path = reference.direct_path;
    item.media_key = bytes_of(reference.media_key);
    item.file_sha256 = bytes_of(reference.file_sha256);
    item.file_enc_sha256 = bytes_of(reference.file_enc_sha256);
    item.file_length = reference.file_size_bytes;
    item.media_type = zadazi::media::MediaType::AppState;
    auto client = client_.lock();
    if (!client) co_return std::unexpected(zadazi::base::make_error("app-state client dropped"));
    auto http = std::shared_ptr<http::HttpClient>(client, &client->http_client());
    client.reset();
    for (int round = 0; round < 2; ++round) {
      auto requests = co_await media::prepare_download_requests(conn_, item, round == 1);
      if (!requests) co_return std::unexpected(media::to_dyn_error(std::move(requests).error()));
      auto limits = media::limits_for(item);
      auto job = [http, requests = std::move(*requests), limits, this]() {
        return media::download_to_memory(*http, requests, limits, budget_);
      };
      auto done = co_await zadazi::runtime::run_blocking(*runtime_, std::move(job));
      if (!done) co_return std::unexpected(zadazi::base::make_error("blocking task failed to complete"));
      if (*done) {
        // The reservation is given back once the bytes are in their shared home.
        co_return std::make_shared<const std::vector<std::uint8_t>>(std::move((*done)->bytes));
      }
      if (done->error().kind() != media::MediaDownloadError::Kind::Rejected || round == 1)
        co_return std::unexpected(media::to_dyn_error(std::move(*done).error()));
      conn_.invalidate();
    }
    co_return std::unexpected(zadazi::base::make_error("no media hosts"));
  }

 private:
  std::weak_ptr<Client> client_;
  std::shared_ptr<zadazi::runtime::Runtime> runtime_;
  media::MediaConnCache conn_;
  media::MediaBufferBudget budget_;
};

class ClientSyncChannel final : public appstate::SyncChannel {
 public:
  ClientSyncChannel(std::weak_ptr<Client> client, appstate::AppStateProcessor& processor,
                    appstate::PeerMessenger& messenger, appstate::RecoveryConnection& connection,
                    appstate::AppStateKeyRequests& keys, const appstate::KeyShareSignal& shares,
                    appstate::BlobDownloader& blobs)
      : blobs_(blobs),
        client_(std::move(client)),
        processor_(processor),
        messenger_(messenger),
        connection_(connection),
        keys_(keys),
        shares_(shares) {}

  Task<std::expected<zadazi::binary::Node, appstate::SyncSendFailure>> send_sync(
      zadazi::binary::Node sync, std::optional<zadazi::runtime::Duration> timeout) override {
    auto client = client_.lock();
    if (!client) {
      co_return std::unexpected(appstate::SyncSendFailure{true, zadazi::base::make_error("app-state client dropped")});
    }
    auto query = zadazi::iq::InfoQuery::create(appstate::kSyncNamespace, zadazi::iq::server_address(),
                                               std::vector<zadazi::binary::Node>{std::move(sync)});
    if (timeout) query.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*timeout);
    auto reply = co_await send_iq(*client, std::move(query));
    if (!reply) {
      const bool lost = connection_lost(reply.error());
      co_return std::unexpected(appstate::SyncSendFailure{lost, zadazi::base::make_error(reply.error().message())});
    }
    co_return **reply;
  }
  Task<bool> request_keys_and_wait(std::vector<std::string> key_ids, zadazi::runtime::Duration timeout) override {
    co_return co_await appstate::request_keys_and_wait(keys_, processor_.store(), shares_, std::move(key_ids), timeout);
  }
  Task<void> request_app_state_keys(std::vector<std::string> key_ids, zadazi::runtime::Duration retry_after) override {
    (void)co_await keys_.request(std::move(key_ids), retry_after);
  }
  Task<void> request_snapshot_recovery(WAPatchName collection, const zadazi::base::DynError& error) override {
    if (client_.expired()) {
      platform::log::warn("Client/AppState", "Could not ask the primary to rebuild {}: the client is going away",
                          zadazi::appstate::collection_name(collection).value_or(""));
      co_return;
    }
    co_await appstate::request_snapshot_recovery(processor_, messenger_, connection_, collection, error);
  }
  std::uint64_t generation() const override { return connection_.generation(); }
  bool usable_connection() const override { return connection_.authenticated(); }
  Task<std::expected<appstate::SharedBlob, zadazi::base::DynError>> download(
      message_schema::ExternalBlobReference reference) override {
    co_return co_await blobs_.download(std::move(reference));
  }

 private:
  appstate::BlobDownloader& blobs_;
  std::weak_ptr<Client> client_;
  appstate::AppStateProcessor& processor_;
  appstate::PeerMessenger& messenger_;
  appstate::RecoveryConnection& connection_;
  appstate::AppStateKeyRequests& keys_;
  const appstate::KeyShareSignal& shares_;
};

// The client's app-state synchronisation: the sync entry over the writer registry, the background retries,
// the restores of the primary's answers (one at a time) and the key requests, all holding the client
// weakly. Lives in the client's app-state link.
class ClientAppStateSync final : public AppStateSync,
                                 public appstate::BackgroundSyncHost,
                                 public appstate::RestoreSide,
                                 public appstate::CollectionFollowUp,
                                 public appstate::PatchSendSide,
                                 public std::enable_shared_from_this<ClientAppStateSync> {
 public:
  ClientAppStateSync(std::weak_ptr<Client> client, std::shared_ptr<zadazi::runtime::Runtime> runtime)
      : client_(std::move(client)),
        runtime_(std::move(runtime)),
        messenger_(client_),
        connection_(client_),
        keys_(*runtime_, messenger_),
        blobs_(client_, runtime_) {}

  // The persistence entries: a resync (holders waited out first) and the non-critical sync.
  Task<AppStateSyncResult> sync_app_state(std::vector<WAPatchName> names, bool flag) override {
    auto client = client_.lock();
    if (!client) co_return AppStateSyncResult(std::unexpected(std::string("app-state client dropped")));
    appstate::SyncScope scope{std::nullopt, generation_of(*client)};
    client.reset();
    auto key = names;
    std::sort(key.begin(), key.end());
    key.erase(std::unique(key.begin(), key.end()), key.end());
    auto done = co_await sync_app_state(scope, std::move(names), false, true);
    if (!done) co_return AppStateSyncResult(std::unexpected(done.error().message()));
    const bool unfinished = !done->retryable.empty() || !done->fatal.empty() || !done->skipped.empty();
    {
      std::lock_guard lock(mutex_);
      last_outcomes_[std::move(key)] = *done;
    }
    co_return AppStateSyncResult(persistence::AppStateSyncReport{flag, unfinished});
  }
  void settle_app_state_bootstrap(std::uint64_t generation, bool incomplete) override {
    platform::log::debug(kAppStateLog, "App-state bootstrap of connection {} settled (incomplete={})", generation,
                         incomplete);
  }
  void schedule_app_state_sync(std::vector<WAPatchName> names, bool, const AppStateSyncResult& outcome,
                               std::string_view label) override {
    auto client = client_.lock();
    if (!client) return;
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::optional<appstate::AppStateSyncOutcome> last;
    {
      std::lock_guard lock(mutex_);
      if (auto found = last_outcomes_.find(names); found != last_outcomes_.end()) {
        last = std::move(found->second);
        last_outcomes_.erase(found);
      }
    }
    std::vector<WAPatchName> retry;
    if (!outcome) {
      log_skipped_operation(label, zadazi::base::make_error(outcome.error()));
      publish(appstate::sync_error_event({}, names, {}, lifecycle_bit()));
      retry = names;
    } else if (outcome->any_unfinished) {
      if (last) {
        platform::log::warn(kAppStateLog, "{}: {} fatal, {} retryable, {} skipped", label,
                            appstate::debug_names(last->fatal), appstate::debug_names(last->retryable),
                            appstate::debug_names(last->skipped));
        publish(appstate::sync_error_event(last->fatal, last->retryable, last->skipped, lifecycle_bit()));
        retry = last->retryable;
      } else {
        retry = names;
      }
    }
    if (retry.empty()) return;
    appstate::SyncScope scope{std::nullopt, generation_of(*client)};
    runtime_->spawn_detached(appstate::retry_app_state_batch(weak_from_this(), runtime_, scope, std::move(retry), false,
                                                             outcome && last && !last->fatal.empty()));
  }
  Task<void> answer_snapshot_recovery(persistence::SnapshotRecovery payload) override;
  void spawn_app_state_task(WAPatchName collection) override {
    runtime_->spawn_detached(appstate::retry_app_state_collection(weak_from_this(), runtime_, collection, false));
  }
  void app_state_keys_stored() override { shares_.keys_stored(); }

  // The outgoing patch, and its collection's syncs (the key-share wait and the locked-store back-off).
  Task<std::expected<void, zadazi::base::DynError>> send_app_state_patch(
      std::string collection, std::vector<message_schema::SyncdMutation> mutations) override {
    auto parts = run_parts();
    if (!parts) co_return std::unexpected(std::move(parts.error()));
    appstate::PatchSend send{parts->holder->core(),
                             *writers_,
                             *patch_lock_,
                             parts->channel,
                             appstate::ApplyTarget{parts->bus.get(), &parts->account},
                             *this};
    co_return co_await appstate::send_app_state_patch(send, std::move(collection), std::move(mutations));
  }
  Task<std::expected<void, zadazi::base::DynError>> send_app_state_mutation(
      std::string collection, std::string index, const message_schema::SyncActionValue& value,
      std::int32_t version) override {
    auto parts = run_parts();
    if (!parts) co_return std::unexpected(std::move(parts.error()));
    auto& core = parts->holder->core();
    auto key_id = co_await core.store().latest_app_state_sync_key_id();
    if (!key_id) co_return std::unexpected(zadazi::base::DynError(std::move(key_id).error()));
    if (!*key_id) co_return std::unexpected(zadazi::base::make_error("no app state sync key available"));
    const std::string id(reinterpret_cast<const char*>((*key_id)->data()), (*key_id)->size());
    auto keys = co_await core.get_mutation_keys(id);
    if (!keys) co_return std::unexpected(zadazi::base::make_error(keys.error().message()));
    std::array<std::uint8_t, 16> iv{};
    zadazi::crypto::thread_rng_fill(iv);
    auto encoded =
        zadazi::appstate::encode_mutation(zadazi::appstate::SyncdOperation::SET, zadazi::appstate::bytes_of(index),
                                          value, **keys, zadazi::appstate::bytes_of(id), iv, version);
    std::vector<message_schema::SyncdMutation> one;
    one.push_back(std::move(encoded.mutation));
    co_return co_await send_app_state_patch(std::move(collection), std::move(one));
  }
  Task<std::expected<bool, zadazi::base::DynError>> sync_collection(WAPatchName collection) override {
    auto parts = run_parts();
    if (!parts) co_return std::unexpected(std::move(parts.error()));
    appstate::BatchSync sync{parts->holder->core(), parts->channel,
                             appstate::ApplyTarget{parts->bus.get(), &parts->account}};
    co_return co_await appstate::wait_for_app_state_key(sync, shares_, this, collection);
  }

  // BackgroundSyncHost.
  bool finished() const override {
    auto client = client_.lock();
    return !client || client->lifecycle().is_shut_down() || client->lifecycle().readiness() == Readiness::Closed;
  }
  std::uint64_t generation() const override { return connection_.generation(); }
  bool logged_in_on_current_connection() const override { return connection_.authenticated(); }
  bool lifecycle_bit() const override {
    auto client = client_.lock();
    return client && (client->lifecycle().snapshot() & snapshot_bit::Ready) != 0;
  }
  Task<std::expected<appstate::AppStateSyncOutcome, zadazi::base::DynError>> sync_app_state(
      appstate::SyncScope scope, std::vector<WAPatchName> collections, bool rebuild, bool wait_for_writers) override {
    auto parts = run_parts();
    if (!parts) co_return std::unexpected(std::move(parts.error()));
    appstate::SyncEntry entry{parts->holder->core(), *writers_, parts->channel,
                              appstate::ApplyTarget{parts->bus.get(), &parts->account}};
    co_return co_await appstate::sync_app_state(entry, scope, std::move(collections), rebuild, wait_for_writers);
  }
  Task<appstate::Reservation> reserve_app_state_collection(WAPatchName collection) override {
    co_return co_await writers_->reserve(*runtime_, std::nullopt, collection, appstate::ReserveMode::Wait);
  }
  Task<std::expected<bool, zadazi::base::DynError>> fetch_app_state_patch_batch(WAPatchName collection,
                                                                                bool full_sync) override {
    auto parts = run_parts();
    if (!parts) co_return std::unexpected(std::move(parts.error()));
    appstate::BatchSync sync{parts->holder->core(), parts->channel,
                             appstate::ApplyTarget{parts->bus.get(), &parts->account}};
    co_return co_await appstate::fetch_app_state_patch_batch(sync, collection, full_sync);
  }
  void publish(client::AppStateSyncErrorEvent event) override {
    auto client = client_.lock();
    if (client) client->event_bus().dispatch(ClientEvent{EventType::AppStateSyncError, std::move(event)});
  }
  void settle_app_state_bootstrap(const appstate::SyncScope& scope, bool had_failure) override {
    settle_app_state_bootstrap(scope.generation, had_failure);
  }
  void log_skipped_operation(std::string_view label, const zadazi::base::DynError& error) override {
    auto client = client_.lock();
    const bool shutting_down = !client || client->lifecycle().is_shut_down();
    const bool offline = client && !ready(*client);
    persistence::log_skipped_operation(shutting_down, offline, label, error.message());
  }

  // RestoreSide.
  bool companion_policy() const override { return true; }
  Task<std::int64_t> max_records() override {
    auto client = client_.lock();
    if (!client) co_return appstate::kDefaultMaxRecoveryRecords;
    auto props = client->caches().ab_props();
    client.reset();
    co_return co_await props->get_int(appstate::kMaxRecoveryRecordsProp, appstate::kDefaultMaxRecoveryRecords);
  }
  Task<bool> request_keys_and_wait(std::vector<std::string> key_ids, zadazi::runtime::Duration timeout) override {
    auto client = client_.lock();
    if (!client) co_return false;
    auto store = client->persistence().backend();
    client.reset();
    if (!store) co_return false;
    co_return co_await appstate::request_keys_and_wait(keys_, *store, shares_, std::move(key_ids), timeout);
  }
  void resync_collection(WAPatchName collection) override { spawn_app_state_task(collection); }

  [[nodiscard]] const appstate::KeyShareSignal& key_shares() const noexcept { return shares_; }
  [[nodiscard]] appstate::AppStateKeyRequests& key_requests() noexcept { return keys_; }

 private:
  ClientSyncChannel channel_for(appstate::AppStateProcessor& processor) {
    return ClientSyncChannel(client_, processor, messenger_, connection_, keys_, shares_, blobs_);
  }

  // What one sync run takes from the client while it holds it; the client itself is not kept for the run.
  struct RunParts {
    std::shared_ptr<ProcessorHolder> holder;
    ClientAccount account;
    ClientSyncChannel channel;
    std::shared_ptr<EventBus> bus;
  };
  std::expected<RunParts, zadazi::base::DynError> run_parts() {
    auto client = client_.lock();
    if (!client) return std::unexpected(zadazi::base::make_error("app-state client dropped"));
    auto holder = std::dynamic_pointer_cast<ProcessorHolder>(app_state_processor(*client));
    if (!holder) return std::unexpected(zadazi::base::make_error(std::string(kNoAppStateSync)));
    auto& core = holder->core();
    return RunParts{std::move(holder), ClientAccount(*client), channel_for(core), client->event_bus_ptr()};
  }

  std::weak_ptr<Client> client_;
  std::shared_ptr<zadazi::runtime::Runtime> runtime_;
  ClientMessenger messenger_;
  ClientRecoveryConnection connection_;
  appstate::KeyShareSignal shares_;
  appstate::AppStateKeyRequests keys_;
  ClientBlobDownloader blobs_;
  std::shared_ptr<appstate::CollectionWriterRegistry> writers_ = std::make_shared<appstate::CollectionWriterRegistry>();
  std::unique_ptr<zadazi::runtime::AsyncMutex> answers_ = std::make_unique<zadazi::runtime::AsyncMutex>();
  std::unique_ptr<zadazi::runtime::AsyncMutex> patch_lock_ = std::make_unique<zadazi::runtime::AsyncMutex>();
  std::mutex mutex_;
  std::map<std::vector<WAPatchName>, appstate::AppStateSyncOutcome> last_outcomes_;
};

// One answer of the primary at a time: decoded on the blocking pool, matched to its ask, restored.
Task<void> ClientAppStateSync::answer_snapshot_recovery(persistence::SnapshotRecovery payload) {
  auto turn = co_await answers_->lock();
  auto client = client_.lock();
  if (!client) co_return;
  auto holder = std::dynamic_pointer_cast<ProcessorHolder>(app_state_processor(*client));
  if (!holder) co_return;
  auto& processor = holder->core();
  const bool claimed = payload.collection != WAPatchName::Unknown;
  const std::string asked(zadazi::appstate::collection_name(payload.collection).value_or(""));
  auto job = [data = std::move(payload.data), compressed = payload.compressed]() {
    return appstate::inflate_snapshot_recovery_payload(data.span(), compressed);
  };
  auto task = zadazi::runtime::run_blocking(*runtime_, std::move(job));
  auto ran = co_await std::move(task);
  std::expected<appstate::CollectionRecovery, std::string> decoded =
      ran ? std::move(*ran) : std::unexpected(std::string(zadazi::runtime::message(ran.error())));
  const auto release = [&]() -> Task<void> { (void)co_await processor.take_recovery_request(payload.request_id); };
  if (!decoded) {
    if (claimed) {
      co_await release();
      platform::log::warn(persistence::kPdoLogTarget,
                          "Snapshot recovery response for {} {}; the collection may be asked for again", asked,
                          decoded.error());
    } else {
      platform::log::warn(persistence::kPdoLogTarget, "Discarding the unrequested snapshot recovery response {}: {}",
                          zadazi::binary::redacted_id(payload.request_id), decoded.error());
    }
    co_return;
  }
  std::string name = asked;
  if (!claimed) {
    if (!decoded->collection) {
      platform::log::warn(persistence::kPdoLogTarget,
                          "Discarding the unrequested snapshot recovery {}: it names no "
                          "collection",
                          zadazi::binary::redacted_id(payload.request_id));
      co_return;
    }
    name = *decoded->collection;
  } else if (!decoded->collection || *decoded->collection != asked) {
    co_await release();
    platform::log::warn(persistence::kPdoLogTarget, "Snapshot recovery answering the ask for {} names {}; refusing it",
                        asked, decoded->collection.value_or("nothing"));
    co_return;
  }
  ClientAccount account(*client);
  auto bus = client->event_bus_ptr();
  client.reset();
  (void)co_await appstate::restore_peer_snapshot(processor, *writers_, *this, std::move(name), std::move(*decoded),
                                                 appstate::ApplyTarget{bus.get(), &account});
  if (claimed) co_await release();
}

}  // namespace

void install_app_state_processing(Client& client) {
  install_app_state_processor_factory(
      client, [weak = client.weak_from_this()](std::shared_ptr<const store::Backend> store,
                                               std::shared_ptr<zadazi::runtime::Runtime> runtime) {
        auto core = std::make_shared<appstate::AppStateProcessor>(std::move(store), std::move(runtime));
        core->set_side_effects(std::make_shared<ClientSideEffects>(weak));
        return std::make_shared<ProcessorHolder>(std::move(core));
      });
  install_app_state_sync(client, std::make_shared<ClientAppStateSync>(client.weak_from_this(), client.runtime()));
}

}  // namespace orvalis::client
