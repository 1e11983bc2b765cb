#include "internal/app_state_sync_link.h"

#include <orvalis/appstate/batch_sync.h>
#include <orvalis/appstate/sync_reply.h>
#include <orvalis/persistence/device_accessors.h>
#include <orvalis/persistence/device_command.h>
#include <orvalis/persistence/persistence_manager.h>
#include <platform/log/log.h>
#include <zadazi/iq/info_query.h>
#include <zadazi/runtime/semaphore.h>

#include <algorithm>

#include "internal/client_members.h"
#include "internal/stanza_ops.h"
#include "message_schema/sync_action.schema.h"
#include "orvalis/client/app_state_link.h"
#include "orvalis/client/client.h"
#include "orvalis/client/lid_pn_ops.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/core/event_bus.h"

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

class IqSyncChannel final : public appstate::SyncChannel {
 public:
  explicit IqSyncChannel(Client& client) : client_(client) {}

  Task<std::expected<zadazi::binary::Node, appstate::SyncSendFailure>> send_sync(zadazi::binary::Node sync) override {
    auto query = zadazi::iq::InfoQuery::create(appstate::kSyncNamespace, zadazi::iq::server_address(),
                                               std::vector<zadazi::binary::Node>{std::move(sync)});
    query.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(appstate::kSyncReplyTimeout);
    auto reply = co_await send_iq(client_, std::move(query));
    if (!reply) {
      const bool lost = connection_lost(reply.error());
      co_return std::unexpected(appstate::SyncSendFailure{lost, zadazi::base::make_error(reply.error().message())});
    }
    co_return **reply;
  }
  // Key requests to the other devices are not sent by this client yet: a missing key defers the collection.
  Task<bool> request_keys_and_wait(std::vector<std::string> key_ids) override {
    platform::log::debug(kAppStateLog, "{} app-state key(s) missing; deferring until a key share arrives",
                         key_ids.size());
    co_return false;
  }
  void request_snapshot_recovery(WAPatchName collection, std::string reason) override {
    platform::log::warn(kAppStateLog, "Collection {} wants a snapshot from the primary device: {}",
                        zadazi::appstate::debug_name(collection), reason);
  }

 private:
  Client& client_;
};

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

// Each collection is reserved in the writer registry (ascending order, waiting for its holder) before it is
// synced; one the sync could not reserve is reported unfinished.
class ClientAppStateSync final : public AppStateSync {
 public:
  explicit ClientAppStateSync(std::weak_ptr<Client> client) : client_(std::move(client)) {}

  Task<AppStateSyncResult> sync_app_state(std::vector<WAPatchName> names, bool flag) override {
    auto client = client_.lock();
    if (!client) co_return AppStateSyncResult(std::unexpected(std::string("app-state client dropped")));
    auto holder = std::dynamic_pointer_cast<ProcessorHolder>(app_state_processor(*client));
    if (!holder) co_return AppStateSyncResult(std::unexpected(std::string(kNoAppStateSync)));
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    appstate::SyncOutcome outcome;
    std::vector<appstate::CollectionWriterGuard> guards;
    std::vector<WAPatchName> reserved;
    for (const auto name : names) {
      auto r = co_await writers_->reserve(*client->runtime(), std::nullopt, name, appstate::ReserveMode::Wait);
      if (auto* guard = std::get_if<appstate::CollectionWriterGuard>(&r)) {
        guards.push_back(std::move(*guard));
        reserved.push_back(name);
      } else {
        outcome.retryable.push_back(name);
      }
    }
    names = std::move(reserved);
    IqSyncChannel channel(*client);
    ClientAccount account(*client);
    appstate::BatchSync sync{holder->core(), channel, appstate::ApplyTarget{&client->event_bus(), &account}};
    auto done = co_await appstate::fetch_app_state_patches(sync, std::move(names), outcome, false);
    if (!done) co_return AppStateSyncResult(std::unexpected(done.error().message()));
    co_return AppStateSyncResult(
        persistence::AppStateSyncReport{flag, !outcome.retryable.empty() || !outcome.fatal.empty()});
  }
  void settle_app_state_bootstrap(std::uint64_t generation, bool incomplete) override {
    platform::log::debug(kAppStateLog, "App-state bootstrap of connection {} settled (incomplete={})", generation,
                         incomplete);
  }
  void schedule_app_state_sync(std::vector<WAPatchName> names, bool, const AppStateSyncResult& outcome,
                               std::string_view label) override {
    platform::log::debug(kAppStateLog, "No background retry of {} collection(s) after {} ({})", names.size(), label,
                         outcome ? "done" : outcome.error());
  }
  Task<void> answer_snapshot_recovery(persistence::SnapshotRecovery payload) override {
    platform::log::info(kAppStateLog, "Dropping a snapshot recovery for {}: restoring is not available",
                        zadazi::appstate::debug_name(payload.collection));
    co_return;
  }
  void spawn_app_state_task(WAPatchName collection) override {
    platform::log::debug(kAppStateLog, "No background sync task for {}", zadazi::appstate::debug_name(collection));
  }

 private:
  std::weak_ptr<Client> client_;
  std::shared_ptr<appstate::CollectionWriterRegistry> writers_ = std::make_shared<appstate::CollectionWriterRegistry>();
};

}  // namespace

void install_app_state_processing(Client& client) {
  install_app_state_processor_factory(
      client, [weak = client.weak_from_this()](std::shared_ptr<const store::Backend> store,
                                               std::shared_ptr<zadazi::runtime::Runtime> runtime) {
        auto core = std::make_shared<appstate::AppStateProcessor>(std::move(store), std::move(runtime));
        core->set_side_effects(std::make_shared<ClientSideEffects>(weak));
        return std::make_shared<ProcessorHolder>(std::move(core));
      });
  install_app_state_sync(client, std::make_shared<ClientAppStateSync>(client.weak_from_this()));
}

}  // namespace orvalis::client
