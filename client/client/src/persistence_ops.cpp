#include "orvalis/client/persistence_ops.h"

#include <orvalis/store/backend.h>

#include "client_impl.h"
#include "persistence_state.h"
#include "orvalis/client/pairing_link.h"
#include "orvalis/client/client_caches.h"

namespace orvalis::client {

using zadazi::runtime::Task;

namespace {

// Sizes of the in-memory sent-message cache: a retry comes within minutes of the send.
constexpr std::uint64_t kSentMessageCapacity = 512;
constexpr zadazi::runtime::Duration kSentMessageTimeToLive = std::chrono::minutes(10);

}  // namespace

PersistenceState& persistence_state(Client& client) {
  auto& impl = client.impl();
  std::call_once(impl.persistence_once, [&] {
    auto made = std::make_shared<PersistenceState>();
    if (auto backend = client.persistence().backend()) {
      persistence::SentMessageCacheSettings settings;
      settings.memory.max_capacity = kSentMessageCapacity;
      settings.memory.time_to_live = kSentMessageTimeToLive;
      // Chats are kept as given until the client resolves phone numbers to LIDs.
      made->sent_messages = std::make_unique<persistence::SentMessageCache>(*client.runtime(), backend,
                                                                            persistence::ChatResolver{}, settings);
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
    if (client.processing_gate().id == gate.id) co_return permit;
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
