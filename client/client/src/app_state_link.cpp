#include "orvalis/client/app_state_link.h"

#include <platform/log/log.h>

#include "internal/client_impl.h"
#include "internal/persistence_state.h"
#include "internal/snapshot_drainer_end.h"
#include "message_schema/app_state_patch.schema.h"
#include "message_schema/sync_action.schema.h"
#include "orvalis/core/lifecycle.h"
#include "zadazi/runtime/timeout.h"

namespace orvalis::client {

using persistence::AppStateSyncResult;
using persistence::SnapshotRecovery;
using persistence::WAPatchName;
using zadazi::runtime::Task;

// The client's side of the two hosts: its connection state, and the installed sync (none yet: each call then
// reports kNoAppStateSync). Holds the client weakly: it lives inside the client.
class AppStateLink final : public persistence::AppStateSyncHost, public persistence::SnapshotRecoveryHost {
 public:
  explicit AppStateLink(std::weak_ptr<Client> client) : client_(std::move(client)) {}

  void install_sender(std::shared_ptr<AppStatePeerSender> sender) {
    std::shared_ptr<AppStatePeerSender> previous;
    std::lock_guard lock(mutex_);
    previous = std::exchange(sender_, std::move(sender));
  }
  std::shared_ptr<AppStateSync> sync() const { return installed(); }
  std::shared_ptr<AppStatePeerSender> sender() const {
    std::lock_guard lock(mutex_);
    return sender_;
  }
  void keys_stored() {
    if (auto sync = installed()) sync->app_state_keys_stored();
  }

  void install(std::shared_ptr<AppStateSync> sync) {
    std::shared_ptr<AppStateSync> previous;
    std::lock_guard lock(mutex_);
    previous = std::exchange(sync_, std::move(sync));
  }

  Task<bool> wait_until_sync_allowed() override {
    for (;;) {
      auto client = client_.lock();
      if (!client || client->lifecycle().is_shut_down()) co_return false;
      auto& impl = client->impl();
      auto connected = impl.connected_event.listen();
      auto ready = impl.ready_event.listen();
      auto life = impl.lifecycle_event.listen();
      const Readiness readiness = client->lifecycle().readiness();
      if (readiness == Readiness::Ready) co_return true;
      if (readiness == Readiness::Closed || client->lifecycle().is_shut_down()) co_return false;
      client.reset();  // a waiting sync does not keep the client alive
      co_await zadazi::runtime_internal::race(connected.wait(),
                                              zadazi::runtime_internal::race(ready.wait(), life.wait()));
    }
  }

  std::uint64_t connection_generation() const override {
    auto client = client_.lock();
    return client ? client->lifecycle().generation_cell()->load() : 0;
  }

  Task<AppStateSyncResult> sync_app_state(std::vector<WAPatchName> names, bool flag) override {
    auto sync = installed();
    if (!sync) {
      AppStateSyncResult missing = std::unexpected(std::string(kNoAppStateSync));
      co_return missing;
    }
    co_return co_await sync->sync_app_state(std::move(names), flag);
  }

  void settle_app_state_bootstrap(std::uint64_t generation, bool incomplete) override {
    if (auto sync = installed()) sync->settle_app_state_bootstrap(generation, incomplete);
  }

  void schedule_app_state_sync(std::vector<WAPatchName> names, bool flag, const AppStateSyncResult& outcome,
                               std::string_view label) override {
    if (auto sync = installed()) sync->schedule_app_state_sync(std::move(names), flag, outcome, label);
  }

  Task<void> answer_snapshot_recovery(SnapshotRecovery payload) override {
    auto sync = installed();
    if (!sync) {
      platform::log::info(persistence::kPdoLogTarget, "Dropping a snapshot recovery for {}: {}",
                          zadazi::appstate::debug_name(payload.collection), kNoAppStateSync);
      co_return;
    }
    co_await sync->answer_snapshot_recovery(std::move(payload));
  }

  void snapshot_worker_ended_early(std::vector<SnapshotRecovery> left) override {
    auto client = client_.lock();
    if (!client) return;  // the client is going away: nothing to sync again
    LeftReplies state{std::move(left)};
    end_snapshot_recovery_drainer(*client, state, *this);
  }

  void spawn_app_state_task(WAPatchName collection) override {
    if (auto sync = installed()) sync->spawn_app_state_task(collection);
  }

 private:
  // What an early-ended worker left queued, already out of the queue.
  struct LeftReplies final : SnapshotDrainerState {
    explicit LeftReplies(std::vector<SnapshotRecovery> r) : replies(std::move(r)) {}
    std::size_t drop_queued_replies() override { return std::exchange(replies, {}).size(); }
    std::vector<SnapshotRecovery> replies;
  };

  std::shared_ptr<AppStateSync> installed() const {
    std::lock_guard lock(mutex_);
    return sync_;
  }

  std::weak_ptr<Client> client_;
  mutable std::mutex mutex_;
  std::shared_ptr<AppStateSync> sync_;
  std::shared_ptr<AppStatePeerSender> sender_;
};

namespace {

std::shared_ptr<AppStateLink> link_of(Client& client) {
  auto& st = persistence_state(client);
  std::lock_guard lock(st.pair_mutex);
  if (!st.app_state) {
    st.app_state = std::make_shared<AppStateLink>(client.weak_from_this());
    st.recoveries =
        std::make_shared<persistence::SnapshotRecoveryQueue>(kSnapshotRecoveryQueueBytes, kSnapshotRecoveryQueueItems);
  }
  return st.app_state;
}

Task<void> non_critical(std::shared_ptr<AppStateLink> link, std::vector<WAPatchName> names, std::uint64_t generation,
                        bool incomplete) {
  co_await persistence::run_non_critical_sync(*link, std::move(names), generation, incomplete);
}

}  // namespace

Task<std::expected<void, zadazi::base::DynError>> AppStateSync::send_app_state_patch(
    std::string, std::vector<message_schema::SyncdMutation>) {
  co_return std::unexpected(zadazi::base::make_error(zadazi::base::StaticText::from_static(kNoAppStateSync)));
}
Task<std::expected<void, zadazi::base::DynError>> AppStateSync::send_app_state_mutation(
    std::string, std::string, const message_schema::SyncActionValue&, std::int32_t) {
  co_return std::unexpected(zadazi::base::make_error(zadazi::base::StaticText::from_static(kNoAppStateSync)));
}

Task<std::expected<void, zadazi::base::DynError>> send_app_state_patch(
    Client& client, std::string collection, std::vector<message_schema::SyncdMutation> mutations) {
  auto sync = link_of(client)->sync();
  if (!sync)
    co_return std::unexpected(zadazi::base::make_error(zadazi::base::StaticText::from_static(kNoAppStateSync)));
  co_return co_await sync->send_app_state_patch(std::move(collection), std::move(mutations));
}

Task<std::expected<void, zadazi::base::DynError>> send_app_state_mutation(Client& client, std::string collection,
                                                                          std::string index,
                                                                          const message_schema::SyncActionValue& value,
                                                                          std::int32_t version) {
  auto sync = link_of(client)->sync();
  if (!sync)
    co_return std::unexpected(zadazi::base::make_error(zadazi::base::StaticText::from_static(kNoAppStateSync)));
  co_return co_await sync->send_app_state_mutation(std::move(collection), std::move(index), value, version);
}

void install_app_state_sync(Client& client, std::shared_ptr<AppStateSync> sync) {
  link_of(client)->install(std::move(sync));
}

void install_app_state_peer_sender(Client& client, std::shared_ptr<AppStatePeerSender> sender) {
  link_of(client)->install_sender(std::move(sender));
}

std::shared_ptr<AppStatePeerSender> app_state_peer_sender(Client& client) { return link_of(client)->sender(); }

void app_state_keys_stored(Client& client) { link_of(client)->keys_stored(); }

Task<persistence::ResyncOutcome> resync_app_state(Client& client, std::vector<WAPatchName> names, bool flag,
                                                  std::optional<zadazi::runtime::TimePoint> deadline) {
  auto link = link_of(client);
  auto runtime = client.runtime();
  co_return co_await persistence::resync_app_state(*link, *runtime, std::move(names), flag, deadline);
}

void start_non_critical_sync(Client& client, std::vector<WAPatchName> names, std::uint64_t generation,
                             bool incomplete) {
  client.runtime()->spawn_detached(non_critical(link_of(client), std::move(names), generation, incomplete));
}

persistence::SnapshotRecoveryQueue::Offer offer_snapshot_recovery(Client& client, SnapshotRecovery payload,
                                                                  bool requested) {
  auto link = link_of(client);
  auto queue = persistence_state(client).recoveries;
  const auto offer = queue->offer(payload, requested);
  if (offer == persistence::SnapshotRecoveryQueue::Offer::StartWorker)
    client.runtime()->spawn_detached(persistence::run_snapshot_recovery_queue(queue, link, std::move(payload)));
  return offer;
}

}  // namespace orvalis::client
