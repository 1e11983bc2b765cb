#include "orvalis/client/prekeys_link.h"

// g++ 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <orvalis/message/address_locks.h>
#include <zadazi/pairing/companion_check.h>

#include <algorithm>
#include <ranges>
#include <unordered_set>

#include "client_impl.h"
#include "orvalis/client/client_caches.h"
#include "orvalis/client/client_signal_operations.h"
#include "orvalis/client/device_registry_errors.h"
#include "orvalis/client/iq_request.h"
#include "orvalis/client/lifecycle.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/client/session_establishment.h"
#include "platform/log/log.h"
#include "prekeys_state.h"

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

// The key of the account's own paired identity, when the primary is this account's.
// Whether the connection a bootstrap began on is still the client's current one.
struct ConnectionGuard {
  zadazi::runtime::CancelToken token;
  std::uint64_t generation = 0;

  static ConnectionGuard take(Client& client) {
    return {client.connection_token(), client.lifecycle().generation_cell()->load(std::memory_order_acquire)};
  }
  [[nodiscard]] bool holds(Client& client) const {
    return !token.is_cancelled() &&
           client.lifecycle().generation_cell()->load(std::memory_order_acquire) == generation;
  }
};

Result<PrimaryKey> unshare(const SharedOutcome& outcome) {
  if (outcome) return *outcome;
  return std::unexpected(bootstrap_waiter_error(outcome.error()));
}

DynError connection_changed() { return make_error("connection changed during ADV bootstrap"); }

std::shared_ptr<zadazi::runtime::AsyncMutex> address_lock(Client& client, const Jid& primary) {
  return client.caches().address_locks().get_or_init(message::signal_address_of(primary).text());
}

// Records the primary's identity: true when it is now the stored one, false when another is stored.
Task<Result<bool>> owned_adv_bootstrap(Client& client, const Jid& primary, const PrimaryKey& key) {
  const auto address = message::signal_address_of(primary);
  auto stored = co_await stored_identity(client, address);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (*stored) {
    if ((*stored)->size() != 32) co_return std::unexpected(make_error("invalid stored bootstrap identity length"));
    co_return std::ranges::equal(**stored, key);
  }
  auto context = identity_context(client);
  if (!context) co_return std::unexpected(make_error(std::string(kNoSignalStore)));
  auto saved = co_await context->cache->save_identity(*context->rows, address, key);
  if (!saved) co_return std::unexpected(make_error(std::move(saved.error().message)));
  // Written through at once: a key trusted on first use must survive a crash.
  auto flushed = co_await client.signal_operations().flush_signal_cache_coalesced();
  if (!flushed) co_return std::unexpected(make_error(std::move(flushed.error().message)));
  co_return true;
}

Task<Result<PreKeyFetchResponse>> execute_prekey_fetch(Client& client, const PreKeyFetchRequest& request) {
  auto reply = co_await send_iq(client.routing().iq_link(), request.into_query());
  if (!reply) co_return std::unexpected(DynError(std::move(reply.error())));
  auto parsed = zadazi::prekeys::parse_prekey_response(**reply, request.primary_identities);
  if (!parsed) co_return std::unexpected(make_error(parsed.error().message()));
  co_return std::move(*parsed);
}

Result<void> check_primary_signature(const zadazi::keys::PreKeyBundle& bundle) {
  if (bundle.signature().size() != 64) return std::unexpected(make_error("invalid primary signed prekey signature length"));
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
  auto fetched = co_await fetch_primary_identity(client, primary, std::nullopt);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  if (!guard.holds(client)) co_return std::unexpected(connection_changed());
  auto lock = address_lock(client, primary);
  auto held = co_await lock->lock();
  if (!guard.holds(client)) co_return std::unexpected(connection_changed());
  known = co_await primary_identity_key(client, primary);
  if (!known) co_return std::unexpected(std::move(known.error()));
  if (*known) co_return **known;
  if (!guard.holds(client)) co_return std::unexpected(connection_changed());
  auto recorded = co_await owned_adv_bootstrap(client, primary, *fetched);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  if (!guard.holds(client)) co_return std::unexpected(connection_changed());
  if (!*recorded) co_return std::unexpected(make_error(std::string(message(AdvConflict::Bootstrap))));
  co_return *fetched;
}

}  // namespace

Task<Result<PrimaryKey>> fetch_primary_identity(Client& client, const Jid& primary,
                                                std::optional<PreKeyFetchReason> reason) {
  PreKeyFetchRequest request({primary});
  request.reason = std::move(reason);
  auto response = co_await execute_prekey_fetch(client, request);
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto it = response->bundles.find(primary);
  if (it == response->bundles.end())
    co_return std::unexpected(make_error("primary identity unavailable for ADV verification"));
  if (auto checked = check_primary_signature(it->second); !checked) co_return std::unexpected(std::move(checked.error()));
  co_return it->second.identity_key().bytes();
}

Task<Result<PrimaryKey>> bootstrap_primary_identity(Client& client, const Jid& companion) {
  const Jid primary = zadazi::prekeys::primary_of(companion);
  const auto guard = ConnectionGuard::take(client);
  {
    auto lock = address_lock(client, primary);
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
      auto led = co_await lead_bootstrap(client, primary, guard);
      SharedOutcome outcome = led ? SharedOutcome(*led)
                                  : SharedOutcome(std::unexpect,
                                                  std::make_shared<const DynError>(std::move(led.error())));
      {
        std::lock_guard lock(slot->mutex);
        slot->finished = true;
        slot->outcome = outcome;
      }
      {
        std::lock_guard lock(state.bootstraps_mutex);
        if (auto it = state.bootstraps.find(key); it != state.bootstraps.end() && it->second == slot)
          state.bootstraps.erase(it);
      }
      slot->done.notify_all();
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

Task<Result<PreKeyFetchResponse>> fetch_prekeys(Client& client, std::vector<Jid> devices,
                                                std::optional<PreKeyFetchReason> reason) {
  zadazi::prekeys::JidMap known;
  std::vector<std::pair<Jid, std::optional<PrimaryKey>>> noted;
  for (const Jid& jid : devices) {
    auto key = co_await primary_identity_key(client, jid);
    if (!key) co_return std::unexpected(std::move(key.error()));
    if (jid.device == 0)
      noted.emplace_back(jid, *key);
    else if (*key)
      known.emplace(jid, **key);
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
    if (auto checked = check_primary_signature(it->second); !checked) co_return std::unexpected(std::move(checked.error()));
  }
  for (const Jid& companion : unvouched)
    if (!response.bundles.contains(zadazi::prekeys::primary_of(companion))) response.bundles.erase(companion);

  // A primary learned from this reply is recorded before its companions are used: the reply alone is
  // first-use trust, and a later change then shows as an identity change.
  for (const Jid& primary : primaries) {
    auto it = response.bundles.find(primary);
    if (it == response.bundles.end()) continue;
    auto owner = client.weak_from_this().lock();
    if (!owner) co_return std::unexpected(make_error("client ownership unavailable during bootstrap"));
    const PrimaryKey identity = it->second.identity_key().bytes();
    auto lock = address_lock(client, primary);
    auto held = co_await lock->lock();
    auto recorded = co_await owned_adv_bootstrap(*owner, primary, identity);
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    if (!*recorded) co_return std::unexpected(make_error("primary identity changed during companion bootstrap"));
  }

  for (auto& [jid, stored] : noted)
    if (auto it = response.bundles.find(jid); it != response.bundles.end()) it->second.note_stored_primary_identity(stored);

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
  auto stored = co_await stored_identity(client, address);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (*stored && std::ranges::equal(**stored, message_identity)) co_return Result<void>{};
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
  const auto outcome = zadazi::pairing::verify_companion_device_identity(*device_identity, message_identity,
                                                                         account, sender);
  if (outcome != zadazi::pairing::AdvCheckOutcome::Valid)
    co_return std::unexpected(make_error("companion message ADV validation failed"));
  co_return Result<void>{};
}

}  // namespace orvalis::client
