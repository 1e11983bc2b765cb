#include "orvalis/client/persistence_ops.h"

#include <orvalis/store/backend.h>

#include "internal/client_impl.h"
#include "internal/persistence_state.h"
#include "orvalis/client/client_caches.h"
#include "orvalis/client/devices_link.h"
#include "orvalis/client/pairing_link.h"
#include "orvalis/persistence/device_accessors.h"
#include "platform/log/log.h"

namespace orvalis::client {

using zadazi::runtime::Task;

namespace {

// Over the client's topology and sender-key device cache; the services hold the client weakly, since the
// resolver lives inside it.
std::unique_ptr<persistence::SkdmTargetResolver> make_skdm_resolver(Client& client) {
  if (!client_devices(client)) return nullptr;
  std::weak_ptr<Client> weak = client.weak_from_this();
  persistence::SkdmServices services;
  services.resolve_participant_devices =
      [weak](const zadazi::store::GroupRoutingInfo& group,
             const zadazi::binary::Jid& sender) -> Task<std::expected<persistence::ParticipantDevices, std::string>> {
    auto c = weak.lock();
    if (!c) co_return std::unexpected(std::string("client ownership unavailable during device resolution"));
    DevicesLink* link = client_devices(*c);
    auto resolved = co_await link->sync->resolve_participant_devices(group, sender, false);
    if (!resolved) co_return std::unexpected(resolved.error().alternate());
    persistence::ParticipantDevices out;
    out.devices = std::make_shared<const std::vector<zadazi::binary::Jid>>(std::move(resolved->first));
    out.cacheable = resolved->second;
    co_return out;
  };
  services.own_users = [weak]() -> std::pair<std::optional<std::string>, std::optional<std::string>> {
    auto c = weak.lock();
    if (!c) return {};
    std::pair<std::optional<std::string>, std::optional<std::string>> out;
    if (auto pn = persistence::own_pn(c->persistence())) out.first.emplace(pn->user.view());
    if (auto lid = persistence::own_lid(c->persistence())) out.second.emplace(lid->user.view());
    return out;
  };
  const CacheConfig& config = client.impl().options.cache_config;
  persistence::SkdmTargetResolver::Settings settings;
  settings.caching = config.device_resolution_caching;
  settings.devices.max_capacity = config.group_devices;
  settings.decisions.max_capacity = config.skdm_decisions;
  return std::make_unique<persistence::SkdmTargetResolver>(
      *client.runtime(), *client.caches().topology(), client.caches().sender_key_devices(),
      client.persistence().backend(), std::move(services), std::move(settings));
}

persistence::SkdmTargetResolver* skdm_resolver(Client& client) {
  auto& st = persistence_state(client);
  std::call_once(st.skdm_once, [&] { st.skdm = make_skdm_resolver(client); });
  return st.skdm.get();
}

}  // namespace

PersistenceState& persistence_state(Client& client) {
  auto& impl = client.impl();
  std::call_once(impl.persistence_once, [&] {
    auto made = std::make_shared<PersistenceState>();
    if (auto backend = client.persistence().backend()) {
      persistence::SentMessageCacheSettings settings;
      const CacheLimits& limits = client.options().cache_config.sent_messages;
      settings.memory.max_capacity = limits.capacity;
      settings.memory.time_to_live = limits.time_to_live;
      // The caches are made before this state and outlive it.
      made->sent_messages = std::make_unique<persistence::SentMessageCache>(*client.runtime(), backend,
                                                                            *client.caches().lid_pn(), settings);
    }
    impl.persistence_state = std::move(made);
  });
  return *impl.persistence_state;
}

Task<std::optional<zadazi::runtime::SemaphorePermit>> acquire_current_processing_permit(Client& client) {
  while (true) {
    const ProcessingGate gate = client.processing_gate();
    if (!gate.semaphore) co_return std::nullopt;
    auto permit = co_await gate.semaphore->acquire();
    if (client.processing_gate().gate_id == gate.gate_id) co_return permit;
    // The gate was replaced while we waited: this permit belongs to a gate no longer in use.
  }
}

Task<persistence::OwnedLock> lock_keyed_shard(Client& client, std::string_view key) {
  co_return co_await persistence_state(client).shards.lock(key);
}

Task<persistence::OwnedLock> acquire_topology_lease(Client& client) {
  co_return co_await persistence_state(client).topology.acquire_lease();
}

Task<persistence::OwnedLock> lock_peer_signal(Client& client, const zadazi::binary::Jid& jid) {
  co_return co_await message::lock_primary_device_address(client.caches().address_locks(), jid);
}

persistence::SentMessageCache* sent_message_cache(Client& client) {
  return persistence_state(client).sent_messages.get();
}

Task<std::optional<persistence::SkdmAnswer>> resolve_skdm_targets(
    Client& client, const zadazi::binary::Jid& group, const std::string& group_text,
    std::shared_ptr<const zadazi::store::GroupRoutingInfo> info, const zadazi::binary::Jid& sender) {
  auto* resolver = skdm_resolver(client);
  if (!resolver) {
    platform::log::warn(persistence::kSendLogTarget, "Failed to resolve devices for SKDM check in {}: {}",
                        group.to_string(), "no device registry is installed on this client");
    co_return std::nullopt;
  }
  co_return co_await resolver->resolve_skdm_targets(group, group_text, std::move(info), sender);
}

const persistence::SkdmCounters* skdm_counters(Client& client) {
  auto* resolver = skdm_resolver(client);
  return resolver ? &resolver->counters() : nullptr;
}

persistence::StalenessGuard staleness_guard(const Client& client, std::shared_ptr<const std::atomic<bool>> cancelled) {
  return persistence::StalenessGuard{std::move(cancelled), client.lifecycle().current_connection()};
}

Task<void> invalidate_persisted_group_metadata(Client& client, zadazi::store::GroupCache& cache,
                                               const zadazi::binary::Jid& group,
                                               std::optional<persistence::StalenessGuard> guard) {
  auto backend = client.persistence().backend();
  co_await persistence::invalidate_persisted_group_metadata(cache, backend.get(), group, std::move(guard),
                                                            client.lifecycle().current_connection());
}

Task<void> invalidate_persisted_group_metadata(Client& client, const zadazi::binary::Jid& group,
                                               std::optional<persistence::StalenessGuard> guard) {
  // A stale guard touches nothing, not even the lazily made cache.
  if (guard &&
      ((guard->cancelled && guard->cancelled->load()) || guard->connection != client.lifecycle().current_connection()))
    co_return;
  co_await invalidate_persisted_group_metadata(client, client.caches().groups(), group, std::move(guard));
}

void set_pair_waiter(Client& client, std::optional<zadazi::runtime::Sender<std::monostate>> waiter) {
  auto& st = persistence_state(client);
  std::optional<zadazi::runtime::Sender<std::monostate>> previous;
  std::lock_guard lock(st.pair_mutex);
  previous = std::exchange(st.pair_waiter, std::move(waiter));
}

void notify_pair_waiter(Client& client) {
  auto& st = persistence_state(client);
  std::lock_guard lock(st.pair_mutex);
  // Never waits: a waiter that already has its wake-up, or has gone, loses nothing by the drop.
  if (st.pair_waiter) (void)st.pair_waiter->try_send(std::monostate{});
}

bool pair_code_is_waiting(Client& client, std::uint32_t attempt) {
  const PairCodeState s = pair_code_state(client);
  return s.kind == PairCodeState::Kind::Waiting && s.attempts == attempt;
}

}  // namespace orvalis::client
