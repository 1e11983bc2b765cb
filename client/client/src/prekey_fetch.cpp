#include <orvalis/message/address_locks.h>
#include <orvalis/persistence/flush_scope.h>
#include <zadazi/libsignal/protocol/messages.h>
#include <zadazi/pairing/companion_check.h>
#include <zadazi/runtime/oneshot.h>
#include <zadazi/runtime/timeout.h>

#include <algorithm>
#include <ranges>
#include <unordered_set>

#include "internal/client_impl.h"
#include "internal/prekeys_state.h"
#include "orvalis/client/client_caches.h"
#include "orvalis/client/client_signal_operations.h"
#include "orvalis/client/prekeys_link.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/client/session_establishment.h"
#include "orvalis/core/device_registry_errors.h"
#include "orvalis/core/lifecycle.h"
#include "orvalis/requests/iq_request.h"
#include "platform/log/log.h"

namespace orvalis::client {

using zadazi::base::DynError;
using zadazi::base::make_error;
using zadazi::binary::Jid;
using zadazi::binary::Node;
using zadazi::prekeys::PreKeyFetchReason;
using zadazi::prekeys::PreKeyFetchRequest;
using zadazi::prekeys::PreKeyFetchResponse;
using zadazi::runtime::Task;

namespace {

using JidSet = std::unordered_set<Jid, zadazi::binary::JidHash, zadazi::binary::JidEqual>;
template <class T>
using Result = std::expected<T, DynError>;

// The client's Signal context, over the persistence manager's store; none when that store keeps no Signal
// state.
std::shared_ptr<const persistence::SignalContext> identity_context(Client& client) {
  return client.signal_operations().signal_context();
}

Task<Result<std::optional<std::vector<std::uint8_t>>>> stored_identity(Client& client,
                                                                       const zadazi::keys::ProtocolAddress& address) {
  auto context = identity_context(client);
  if (!context) co_return std::unexpected(make_error(std::string(kNoSignalStore)));
  auto read = co_await context->cache->get_identity(*context->rows, address);
  if (!read) co_return std::unexpected(make_error(std::move(read.error().message)));
  if (!*read || !**read) co_return std::nullopt;
  co_return std::vector<std::uint8_t>(***read);
}

// Whether the connection a bootstrap began on is still the client's current one.
struct ConnectionGuard {
  zadazi::runtime::CancelToken token;
  std::uint64_t generation = 0;

  static ConnectionGuard take(Client& client) {
    return {client.connection_token(), client.lifecycle().generation_cell()->load(std::memory_order_acquire)};
  }
  [[nodiscard]] bool holds(Client& client) const {
    return !token.is_cancelled() && client.lifecycle().generation_cell()->load(std::memory_order_acquire) == generation;
  }
};

Result<PrimaryKey> unshare(const SharedOutcome& outcome) {
  if (outcome) return *outcome;
  return std::unexpected(bootstrap_waiter_error(outcome.error()));
}

DynError connection_changed() { return make_error("connection changed during ADV bootstrap"); }

std::shared_ptr<zadazi::runtime::AsyncMutex> identity_lock(Client& client, const Jid& primary) {
  return prekeys_state(client).identity_locks.get_or_init(message::signal_address_of(primary).text());
}

// Records the primary's identity: true when it is now the stored one, false when another is stored, or when
// one was published under this address after `watermark` and is gone again (the key predates that change).
Task<Result<bool>> owned_adv_bootstrap(Client& client, std::optional<std::uint64_t> watermark, const Jid& primary,
                                       const PrimaryKey& key) {
  const auto address = message::signal_address_of(primary);
  auto stored = co_await stored_identity(client, address);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (*stored) {
    if ((*stored)->size() != 32) co_return std::unexpected(make_error("invalid stored bootstrap identity length"));
    co_return std::ranges::equal(**stored, key);
  }
  auto& log = *prekeys_state(client).identity_publications;
  const std::string_view text = address.text();
  if (watermark && !log.is_current(*watermark, std::span<const std::string_view>(&text, 1), false)) co_return false;
  auto context = identity_context(client);
  if (!context) co_return std::unexpected(make_error(std::string(kNoSignalStore)));
  // Open until the write is durable: a watermark read meanwhile stays before it.
  auto publication = log.record_with_ticket(text, true);
  auto saved = co_await context->cache->save_identity(*context->rows, address, key);
  if (!saved) co_return std::unexpected(make_error(std::move(saved.error().message)));
  // Written through at once: a key trusted on first use must survive a crash.
  auto flushed = co_await client.signal_operations().flush_signal_cache_coalesced();
  if (!flushed) co_return std::unexpected(make_error(std::move(flushed.error().message)));
  co_return true;
}

void log_unheard_failure(const DynError& error) {
  platform::log::warn(kPreKeysLog, "Owned ADV bootstrap failed after caller cancellation: {}", error.message());
}

// The fetch's bootstrap of one primary, run on its own so that it completes even when the fetch is dropped.
Task<void> fetch_bootstrap_job(std::shared_ptr<Client> client, std::optional<std::uint64_t> watermark, Jid primary,
                               PrimaryKey key, zadazi::runtime::OneshotSender<Result<bool>> answer) {
  auto lock = identity_lock(*client, primary);
  auto held = co_await lock->lock();
  auto recorded = co_await owned_adv_bootstrap(*client, watermark, primary, key);
  held.unlock();
  if (auto sent = answer.send(std::move(recorded)); !sent && !sent.error()) log_unheard_failure(sent.error().error());
}

// The bootstrap's write, holding the identity-store lock and the persistence admission until it ends.
Task<void> adv_persistence_job(std::shared_ptr<Client> client, std::optional<std::uint64_t> watermark, Jid primary,
                               PrimaryKey key, std::shared_ptr<zadazi::runtime::AsyncMutex> lock,
                               zadazi::runtime::MutexGuard held, persistence::FlushScope::Hold admission,
                               ConnectionGuard guard, zadazi::runtime::OneshotSender<Result<PrimaryKey>> answer) {
  auto recorded = co_await owned_adv_bootstrap(*client, watermark, primary, key);
  Result<PrimaryKey> outcome = key;
  if (!recorded)
    outcome = std::unexpected(std::move(recorded.error()));
  else if (!guard.holds(*client))
    outcome = std::unexpected(connection_changed());
  else if (!*recorded)
    outcome = std::unexpected(make_error(std::string(message(AdvConflict::Bootstrap))));
  held.unlock();
  admission.release();
  lock.reset();
  if (auto sent = answer.send(std::move(outcome)); !sent && !sent.error()) log_unheard_failure(sent.error().error());
}

Task<Result<PreKeyFetchResponse>> execute_prekey_fetch(Client& client, const PreKeyFetchRequest& request) {
  auto reply = co_await send_iq(client.routing().iq_link(), request.into_query());
  if (!reply) co_return std::unexpected(DynError(std::move(reply.error())));
  auto parsed = zadazi::prekeys::parse_prekey_response(**reply, request.primary_identities);
  if (!parsed) co_return std::unexpected(make_error(parsed.error().message()));
  co_return std::move(*parsed);
}

Result<void> check_primary_signature(const zadazi::keys::PreKeyBundle& bundle) {
  if (bundle.signature().size() != 64)
    return std::unexpected(make_error("invalid primary signed prekey signature length"));
  if (!zadazi::prekeys::signed_pre_key_verifies(bundle))
    return std::unexpected(make_error("invalid primary signed prekey signature"));
  return {};
}

// The leader's part of a bootstrap: every step checks that the connection is still the one it began on.
Task<Result<PrimaryKey>> lead_bootstrap(Client& client, const Jid& primary, const ConnectionGuard& guard) {
  if (!guard.holds(client)) co_return std::unexpected(connection_changed());
  auto known = co_await primary_identity_key(client, primary);
  if (!known) co_return std::unexpected(std::move(known.error()));
  if (*known) co_return **known;
  if (!guard.holds(client)) co_return std::unexpected(connection_changed());
  const auto watermark = identity_publication_watermark(client);
  if (!guard.holds(client)) co_return std::unexpected(connection_changed());
  auto fetched = co_await fetch_primary_identity(client, primary, std::nullopt);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  if (!guard.holds(client)) co_return std::unexpected(connection_changed());
  auto lock = identity_lock(client, primary);
  auto held = co_await lock->lock();
  if (!guard.holds(client)) co_return std::unexpected(connection_changed());
  known = co_await primary_identity_key(client, primary);
  if (!known) co_return std::unexpected(std::move(known.error()));
  if (*known) co_return **known;
  if (!guard.holds(client)) co_return std::unexpected(connection_changed());
  // An overloaded inbound queue closes the gate until the next connection; a drain waits for the holders.
  auto admission = client.routing().inbound.flush->try_hold();
  if (!admission) co_return std::unexpected(make_error("ADV persistence admission closed"));
  if (!guard.holds(client)) co_return std::unexpected(connection_changed());
  auto owner = client.weak_from_this().lock();
  if (!owner) co_return std::unexpected(make_error("client ownership unavailable during bootstrap"));
  if (!guard.holds(client)) co_return std::unexpected(connection_changed());
  auto [tx, rx] = zadazi::runtime::make_oneshot<Result<PrimaryKey>>();
  owner->runtime()->spawn_detached(adv_persistence_job(owner, watermark, primary, *fetched, std::move(lock),
                                                       std::move(held), std::move(*admission), guard, std::move(tx)));
  auto answer = co_await rx.receive();
  if (!answer) co_return std::unexpected(make_error("ADV persistence worker stopped"));
  co_return std::move(*answer);
}

// A leader that ends, however it ends, leaves its slot and wakes the waiters (who start over when it left
// no outcome).
class LeaderSlot {
 public:
  LeaderSlot(PreKeysState& state, std::pair<std::uint64_t, std::string> key, std::shared_ptr<BootstrapSlot> slot)
      : state_(state), key_(std::move(key)), slot_(std::move(slot)) {}
  LeaderSlot(const LeaderSlot&) = delete;
  LeaderSlot& operator=(const LeaderSlot&) = delete;
  ~LeaderSlot() {
    {
      std::lock_guard lock(slot_->mutex);
      slot_->finished = true;
    }
    std::shared_ptr<BootstrapSlot> released;
    {
      std::lock_guard lock(state_.bootstraps_mutex);
      if (auto it = state_.bootstraps.find(key_); it != state_.bootstraps.end() && it->second == slot_) {
        released = std::move(it->second);
        state_.bootstraps.erase(it);
      }
    }
    slot_->done.notify_all();
  }
  void settle(SharedOutcome outcome) {
    std::lock_guard lock(slot_->mutex);
    slot_->outcome = std::move(outcome);
  }

 private:
  PreKeysState& state_;
  std::pair<std::uint64_t, std::string> key_;
  std::shared_ptr<BootstrapSlot> slot_;
};

Task<Result<PrimaryKey>> guarded_bootstrap(Client& client, Jid primary, ConnectionGuard guard) {
  {
    auto lock = primary_bootstrap_lock(client, primary);
    auto held = co_await lock->lock();
    if (!guard.holds(client)) co_return std::unexpected(connection_changed());
    auto known = co_await primary_identity_key(client, primary);
    if (!known) co_return std::unexpected(std::move(known.error()));
    if (*known) co_return **known;
    if (!guard.holds(client)) co_return std::unexpected(connection_changed());
  }
  auto& state = prekeys_state(client);
  const auto key = std::make_pair(guard.generation, primary.to_string());
  for (;;) {
    std::shared_ptr<BootstrapSlot> slot;
    bool leader = false;
    {
      std::lock_guard lock(state.bootstraps_mutex);
      auto& entry = state.bootstraps[key];
      if (!entry) {
        entry = std::make_shared<BootstrapSlot>();
        leader = true;
      }
      slot = entry;
    }
    if (leader) {
      LeaderSlot leading(state, key, slot);
      auto led = co_await lead_bootstrap(client, primary, guard);
      SharedOutcome outcome =
          led ? SharedOutcome(*led)
              : SharedOutcome(std::unexpect, std::make_shared<const DynError>(std::move(led.error())));
      leading.settle(outcome);
      co_return unshare(outcome);
    }
    auto listener = slot->done.listen();
    bool finished = false;
    {
      std::lock_guard lock(slot->mutex);
      finished = slot->finished;
    }
    if (!finished) co_await listener.wait();
    if (!guard.holds(client)) co_return std::unexpected(connection_changed());
    std::optional<SharedOutcome> outcome;
    {
      std::lock_guard lock(slot->mutex);
      outcome = slot->outcome;
    }
    if (outcome) co_return unshare(*outcome);
  }
}

struct LookupRound {
  std::mutex mutex;
  std::vector<Jid> companions;
  std::size_t next = 0;
  std::size_t live = 0;
  zadazi::prekeys::JidMap known;
  std::optional<DynError> failure;
  PrimaryIdentityLookup lookup;
  zadazi::runtime::Event done;
};

// One of the round's look-up slots: takes the next companion until none is left or one failed.
Task<void> lookup_worker(std::shared_ptr<LookupRound> round) {
  for (;;) {
    std::optional<Jid> jid;
    {
      std::lock_guard lock(round->mutex);
      if (round->failure || round->next == round->companions.size()) break;
      jid = round->companions[round->next++];
    }
    auto key = co_await round->lookup(*jid);
    std::lock_guard lock(round->mutex);
    if (!key) {
      if (!round->failure) round->failure = std::move(key.error());
      break;
    }
    if (*key) {
      round->known.emplace(*jid, **key);
    }
  }
  {
    std::lock_guard lock(round->mutex);
    --round->live;
  }
  round->done.notify_all();
}

}  // namespace

Task<Result<zadazi::prekeys::JidMap>> known_primary_keys(zadazi::runtime::Runtime& runtime,
                                                         std::span<const Jid> devices, PrimaryIdentityLookup lookup,
                                                         std::size_t limit) {
  auto round = std::make_shared<LookupRound>();
  for (const Jid& jid : devices)
    if (jid.device != 0) round->companions.push_back(jid);
  round->lookup = std::move(lookup);
  const std::size_t workers = std::min(std::max<std::size_t>(limit, 1), round->companions.size());
  round->live = workers;
  // Dropping the call drops the handles, which cancels the look-ups still running.
  std::vector<zadazi::runtime::TaskHandle> running;
  running.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) running.push_back(runtime.spawn(lookup_worker(round)));
  for (;;) {
    auto listener = round->done.listen();
    {
      std::lock_guard lock(round->mutex);
      // A failure ends the round at once; dropping the handles cancels the look-ups still running.
      if (round->live == 0 || round->failure) break;
    }
    co_await listener.wait();
  }
  std::lock_guard lock(round->mutex);
  if (round->failure) co_return std::unexpected(std::move(*round->failure));
  co_return std::move(round->known);
}

std::shared_ptr<zadazi::runtime::AsyncMutex> primary_bootstrap_lock(Client& client, const Jid& primary) {
  return prekeys_state(client).bootstrap_locks.get_or_init(message::signal_address_of(primary).text());
}

std::optional<std::uint64_t> identity_publication_watermark(Client& client) {
  const auto position = zadazi::store::ring_first_open_entry(*prekeys_state(client).identity_publications);
  if (!position.valid) return std::nullopt;
  return position.position;
}

Task<Result<PrimaryKey>> fetch_primary_identity(Client& client, const Jid& primary,
                                                std::optional<PreKeyFetchReason> reason) {
  PreKeyFetchRequest request({primary});
  request.reason = std::move(reason);
  auto response = co_await execute_prekey_fetch(client, request);
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto it = response->bundles.find(primary);
  if (it == response->bundles.end())
    co_return std::unexpected(make_error("primary identity unavailable for ADV verification"));
  if (auto checked = check_primary_signature(it->second); !checked)
    co_return std::unexpected(std::move(checked.error()));
  co_return it->second.identity_key().bytes();
}

Task<Result<PrimaryKey>> bootstrap_primary_identity(Client& client, const Jid& companion) {
  const Jid primary = zadazi::prekeys::primary_of(companion);
  const auto guard = ConnectionGuard::take(client);
  // The whole bootstrap races the closure of the connection it began on.
  auto body = guarded_bootstrap(client, primary, guard);
  auto raced = co_await zadazi::runtime::until_cancelled(guard.token, std::move(body));
  if (!raced) co_return std::unexpected(make_error("connection closed during ADV bootstrap"));
  co_return std::move(*raced);
}

Task<Result<PreKeyFetchResponse>> fetch_prekeys(Client& client, std::vector<Jid> devices,
                                                std::optional<PreKeyFetchReason> reason) {
  const auto watermark = identity_publication_watermark(client);
  auto self = client.weak_from_this().lock();
  PrimaryIdentityLookup lookup = [&client, self](const Jid& device) {
    return primary_identity_key(self ? *self : client, device);
  };
  auto lookups = known_primary_keys(*client.runtime(), devices, std::move(lookup));
  auto looked_up = co_await std::move(lookups);
  if (!looked_up) co_return std::unexpected(std::move(looked_up.error()));
  zadazi::prekeys::JidMap known = std::move(*looked_up);
  std::vector<std::pair<Jid, std::optional<PrimaryKey>>> noted;
  for (const Jid& jid : devices) {
    if (jid.device != 0) continue;
    auto key = co_await primary_identity_key(client, jid);
    if (!key) co_return std::unexpected(std::move(key.error()));
    noted.emplace_back(jid, *key);
  }

  const JidSet requested(devices.begin(), devices.end());
  std::vector<Jid> unvouched;
  std::vector<Jid> primaries;
  JidSet seen_primaries;
  for (const Jid& jid : devices) {
    if (jid.device == 0 || known.contains(jid)) continue;
    unvouched.push_back(jid);
    const Jid primary = zadazi::prekeys::primary_of(jid);
    if (seen_primaries.insert(primary).second) primaries.push_back(primary);
  }
  std::vector<Jid> fetch_list = devices;
  for (const Jid& primary : primaries)
    if (!requested.contains(primary)) fetch_list.push_back(primary);

  PreKeyFetchRequest request(std::move(fetch_list));
  request.reason = std::move(reason);
  request.primary_identities = std::move(known);
  auto fetched = co_await execute_prekey_fetch(client, request);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  PreKeyFetchResponse response = std::move(*fetched);

  for (const Jid& primary : primaries) {
    auto it = response.bundles.find(primary);
    if (it == response.bundles.end()) continue;
    if (auto checked = check_primary_signature(it->second); !checked)
      co_return std::unexpected(std::move(checked.error()));
  }
  for (const Jid& companion : unvouched)
    if (!response.bundles.contains(zadazi::prekeys::primary_of(companion))) response.bundles.erase(companion);

  // A primary learned from this reply is recorded before its companions are used: the reply alone is
  // first-use trust, and a later change then shows as an identity change. The recording runs on its own, so
  // a dropped fetch does not leave it half done.
  for (const Jid& primary : primaries) {
    auto it = response.bundles.find(primary);
    if (it == response.bundles.end()) continue;
    auto owner = client.weak_from_this().lock();
    if (!owner) co_return std::unexpected(make_error("client ownership unavailable during bootstrap"));
    auto [tx, rx] = zadazi::runtime::make_oneshot<Result<bool>>();
    owner->runtime()->spawn_detached(
        fetch_bootstrap_job(owner, watermark, primary, it->second.identity_key().bytes(), std::move(tx)));
    auto recorded = co_await rx.receive();
    if (!recorded) co_return std::unexpected(make_error("bootstrap identity worker stopped"));
    if (!*recorded) co_return std::unexpected(std::move(recorded->error()));
    if (!**recorded) co_return std::unexpected(make_error("primary identity changed during companion bootstrap"));
  }

  for (auto& [jid, stored] : noted)
    if (auto it = response.bundles.find(jid); it != response.bundles.end())
      it->second.note_stored_primary_identity(stored);

  std::erase_if(response.bundles, [&](const auto& entry) { return !requested.contains(entry.first); });
  std::erase_if(response.rejected, [&](const auto& entry) { return !requested.contains(entry.first); });
  for (const auto& [jid, bundle] : response.bundles)
    platform::log::debug(kPreKeysLog, "Successfully parsed pre-key bundle for {}",
                         zadazi::binary::RedactedJid(jid).to_string());
  co_return response;
}

Task<Result<void>> verify_companion_message_adv(Client& client, const Jid& sender, const PrimaryKey& message_identity,
                                                std::optional<std::span<const std::uint8_t>> device_identity,
                                                bool stored_only) {
  const auto address = message::signal_address_of(sender);
  auto checked =
      co_await verify_companion_message_adv(client, address, sender, message_identity, device_identity, stored_only);
  co_return checked;
}

Task<Result<void>> verify_companion_message_adv(Client& client,
                                                const zadazi::libsignal::core::ProtocolAddress& sender_address,
                                                const Jid& sender, const PrimaryKey& message_identity,
                                                std::optional<std::span<const std::uint8_t>> device_identity,
                                                bool stored_only) {
  auto stored = co_await stored_identity(client, sender_address);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (*stored && (*stored)->size() == 32 && std::ranges::equal(**stored, message_identity)) co_return Result<void>{};
  if (!*stored) {
    // The message may have come under the device's other address form; what is stored there counts too.
    const auto device_address = message::signal_address_of(sender);
    if (device_address.text() != sender_address.text()) {
      auto other = co_await stored_identity(client, device_address);
      if (!other) co_return std::unexpected(std::move(other.error()));
      if (*other && (*other)->size() == 32 && std::ranges::equal(**other, message_identity)) co_return Result<void>{};
    }
  }
  if (!device_identity) co_return std::unexpected(make_error("companion message omits ADV certificate"));
  PrimaryKey account{};
  if (stored_only) {
    auto key = co_await primary_identity_key(client, sender);
    if (!key) co_return std::unexpected(std::move(key.error()));
    if (!*key) co_return std::unexpected(make_error("companion account identity unavailable after locking"));
    account = **key;
  } else {
    auto key = co_await bootstrap_primary_identity(client, sender);
    if (!key) co_return std::unexpected(std::move(key.error()));
    account = *key;
  }
  // The account key is always given here, so an identity vouched for only by its own embedded key fails.
  const auto outcome =
      zadazi::pairing::verify_companion_device_identity(*device_identity, message_identity, account, sender);
  if (outcome != zadazi::pairing::AdvCheckOutcome::Valid)
    co_return std::unexpected(make_error("companion message ADV validation failed"));
  co_return Result<void>{};
}

Task<Result<void>> verify_companion_prekey_messages(Client& client,
                                                    const zadazi::libsignal::core::ProtocolAddress& sender_address,
                                                    const Jid& sender, std::vector<CompanionPayload> payloads,
                                                    std::optional<std::span<const std::uint8_t>> device_identity,
                                                    bool stored_only) {
  if (sender.device == 0) co_return Result<void>{};
  for (const auto& payload : payloads) {
    if (payload.exempt) continue;
    auto parsed = zadazi::libsignal::protocol::PreKeySignalMessage::parse_view(payload.ciphertext);
    if (!parsed) continue;
    const PrimaryKey identity = parsed->identity_key;
    auto checked =
        co_await verify_companion_message_adv(client, sender_address, sender, identity, device_identity, stored_only);
    if (!checked) co_return checked;
  }
  co_return Result<void>{};
}

}  // namespace orvalis::client
