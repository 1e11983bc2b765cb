#include "orvalis/client/e2e_sessions.h"

#include <orvalis/message/address_locks.h>
#include <zadazi/crypto/random.h>
#include <zadazi/runtime/event.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "internal/client_impl.h"
#include "orvalis/client/client_caches.h"
#include "orvalis/client/client_signal_operations.h"
#include "orvalis/client/devices_link.h"
#include "orvalis/client/inbound_durability.h"
#include "orvalis/client/offline_sync.h"
#include "orvalis/client/prekeys_link.h"
#include "orvalis/client/session_establishment.h"
#include "orvalis/core/client_error.h"
#include "orvalis/errors/messaging_errors.h"
#include "orvalis/persistence/signal_adapter.h"
#include "platform/log/log.h"

namespace orvalis::client {

namespace {

namespace lp = zadazi::libsignal::protocol;
using runtime_impl::SessionInflight;
using zadazi::base::DynError;
using zadazi::base::make_error;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::runtime::Task;

constexpr std::uint16_t kUnregistered = 406;

std::string shown(const Jid& jid) { return zadazi::binary::RedactedJid(jid).to_string(); }

// The store check of the owned devices: at most 16 look-ups at once, outcomes in completion order.
struct StoreCheck {
  enum class Outcome : std::uint8_t { HasSession, NeedsSession, Failed };
  std::mutex mutex;
  std::vector<Jid> devices;
  std::size_t next = 0;
  std::size_t live = 0;
  std::vector<std::pair<std::size_t, Outcome>> outcomes;  // device index, outcome
  std::shared_ptr<const persistence::SignalContext> context;
  zadazi::runtime::Event done;
};

Task<void> store_check_worker(std::shared_ptr<StoreCheck> round) {
  for (;;) {
    std::size_t index = 0;
    {
      std::lock_guard lock(round->mutex);
      if (round->next == round->devices.size()) break;
      index = round->next++;
    }
    const Jid& device = round->devices[index];
    auto loaded =
        co_await round->context->cache->load_session(*round->context->rows, message::signal_address_of(device));
    auto outcome = StoreCheck::Outcome::Failed;
    if (!loaded)
      platform::log::warn(kSessionsLog, "Failed to check session for {}: {}", shown(device), loaded.error().message);
    else
      outcome = *loaded ? StoreCheck::Outcome::HasSession : StoreCheck::Outcome::NeedsSession;
    std::lock_guard lock(round->mutex);
    round->outcomes.emplace_back(index, outcome);
  }
  {
    std::lock_guard lock(round->mutex);
    --round->live;
  }
  round->done.notify_all();
}

Task<std::vector<std::pair<std::size_t, StoreCheck::Outcome>>> check_stored_sessions(
    Client& client, std::shared_ptr<const persistence::SignalContext> context, std::vector<Jid> devices) {
  auto round = std::make_shared<StoreCheck>();
  round->devices = std::move(devices);
  round->context = std::move(context);
  const std::size_t workers = std::min(kSessionStoreChecks, round->devices.size());
  round->live = workers;
  // Dropping the call drops the handles, which cancels the look-ups still running.
  std::vector<zadazi::runtime::TaskHandle> running;
  running.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) running.push_back(client.runtime()->spawn(store_check_worker(round)));
  for (;;) {
    auto listener = round->done.listen();
    {
      std::lock_guard lock(round->mutex);
      if (round->live == 0) break;
    }
    co_await listener.wait();
  }
  std::lock_guard lock(round->mutex);
  co_return std::move(round->outcomes);
}

bool is_unregistered(const DynError& error) {
  const auto* server = find_server_error(error.view());
  return server != nullptr && server->code == kUnregistered;
}

// The cached device list of each distinct user among the devices, in order of first appearance.
Task<void> invalidate_device_lists(Client& client, std::span<const Jid> devices) {
  if (auto* link = client_devices(client)) co_await link->registry->invalidate_device_caches(devices);
}

// One slice of at most 50 devices: fetched, refused ones dealt with, each bundle turned into a session.
Task<SessionsResult> establish_batch(Client& client, std::span<const Jid> slice) {
  auto& counters = session_counters(client);
  const std::size_t n = slice.size();
  auto fetched = co_await fetch_prekeys(client, std::vector<Jid>(slice.begin(), slice.end()),
                                        zadazi::prekeys::PreKeyFetchReason::identity());
  if (!fetched) {
    if (is_unregistered(fetched.error())) {
      platform::log::debug(kSessionsLog,
                           "Prekey fetch returned 406 for {} device(s); refreshing their device lists before failing "
                           "the send",
                           n);
      counters.prekey_rejections.fetch_add(n, std::memory_order_relaxed);
      co_await invalidate_device_lists(client, slice);
    } else {
      counters.prekey_fetch_failures.fetch_add(n, std::memory_order_relaxed);
    }
    co_return std::unexpected(std::move(fetched.error()));
  }
  auto& response = *fetched;
  counters.prekey_rejections.fetch_add(response.rejected.size(), std::memory_order_relaxed);
  std::vector<Jid> unregistered;
  bool primary_refused = false;
  for (const auto& [device, code] : response.rejected) {
    if (code != kUnregistered) continue;
    unregistered.push_back(device);
    primary_refused = primary_refused || device.device == 0;
  }
  if (!unregistered.empty()) {
    platform::log::debug(kSessionsLog,
                         "prekey fetch rejected {} of {} device(s) as unregistered; refreshing their device lists",
                         unregistered.size(), n);
    co_await invalidate_device_lists(client, unregistered);
  }
  if (primary_refused) co_return std::unexpected(DynError(PrimaryDeviceRejected{kUnregistered}));

  auto context = client.signal_operations().signal_context();
  if (!context) co_return std::unexpected(make_error(std::string(kNoSignalStore)));
  persistence::SignalAdapter adapter(context);
  zadazi::crypto::ThreadRandom random;
  std::uint64_t succeeded = 0;
  std::uint32_t missing = 0;
  std::uint32_t failed = 0;
  for (const Jid& device : slice) {
    auto bundle = response.bundles.find(device);
    if (bundle != response.bundles.end()) {
      auto built = co_await build_session_from_bundle(client, device, bundle->second, adapter, random);
      if (built) {
        ++succeeded;
        platform::log::debug(kSessionsLog, "Successfully established session with {}", shown(device));
      } else {
        ++failed;
        counters.establish_failures.fetch_add(1, std::memory_order_relaxed);
        platform::log::warn(kSessionsLog, "Failed to establish session with {}: {}", shown(device),
                            built.error().message());
      }
      continue;
    }
    ++missing;
    const bool rejected = std::ranges::any_of(
        response.rejected, [&](const auto& r) { return zadazi::binary::JidEqual{}(r.first, device); });
    if (!rejected) counters.prekeys_missing.fetch_add(1, std::memory_order_relaxed);
    if (device.device == 0)
      platform::log::warn(kSessionsLog, "Server did not return prekeys for primary phone {}", shown(device));
    else
      platform::log::debug(kSessionsLog, "Server did not return prekeys for {}", shown(device));
  }
  if (missing > 0 || failed > 0)
    platform::log::debug(kSessionsLog,
                         "Session establishment: {} succeeded, {} missing prekeys, {} failed (of {} requested)",
                         succeeded, missing, failed, n);
  if (succeeded > 0) {
    if (auto flushed = co_await flush_signal_state(client); !flushed)
      co_return std::unexpected(DynError(std::move(flushed.error())));
  }
  co_return SessionsResult{};
}

// Steps 2 to 8 of one attempt: the devices abandoned by the callers they waited on, or the batch's failure.
Task<std::expected<std::vector<Jid>, DynError>> establish_attempt(Client& client, std::vector<Jid> current) {
  const auto& cache = client.caches().signal_cache();
  std::erase_if(current, [&](const Jid& d) { return cache->has_session(message::signal_address_of(d)) == true; });
  if (current.empty()) co_return std::vector<Jid>{};

  std::vector<std::string> keys;
  keys.reserve(current.size());
  for (const Jid& d : current) keys.emplace_back(message::signal_address_of(d).text());
  auto claim = session_inflight(client).claim(keys);

  std::optional<DynError> failure;
  if (!claim.owned().empty()) {
    auto context = client.signal_operations().signal_context();
    if (!context) co_return std::unexpected(make_error(std::string(kNoSignalStore)));
    std::vector<Jid> owned;
    owned.reserve(claim.owned().size());
    for (std::size_t position : claim.owned()) owned.push_back(current[position]);
    auto checked = co_await check_stored_sessions(client, std::move(context), owned);
    std::vector<std::size_t> stored;
    std::vector<std::size_t> needed;  // positions in `current`
    for (const auto& [index, outcome] : checked) {
      if (outcome == StoreCheck::Outcome::HasSession) stored.push_back(claim.owned()[index]);
      if (outcome == StoreCheck::Outcome::NeedsSession) needed.push_back(claim.owned()[index]);
    }
    claim.complete(stored);
    // Fetched in the caller's order, whatever order the checks finished in: a companion then comes after
    // its primary, whose identity the earlier batch recorded.
    std::ranges::sort(needed);
    for (std::size_t start = 0; start < needed.size(); start += kPreKeyFetchBatch) {
      const std::span<const std::size_t> positions(needed.data() + start,
                                                   std::min(kPreKeyFetchBatch, needed.size() - start));
      std::vector<Jid> slice;
      slice.reserve(positions.size());
      for (std::size_t position : positions) slice.push_back(current[position]);
      auto batch = co_await establish_batch(client, slice);
      if (!batch) {
        failure.emplace(std::move(batch.error()));
        break;
      }
      claim.complete(positions);
    }
  }
  claim.release();
  if (failure) co_return std::unexpected(std::move(*failure));
  auto abandoned = co_await SessionInflight::wait(std::move(claim.waiting()));
  std::vector<Jid> out;
  out.reserve(abandoned.size());
  for (std::size_t position : abandoned) out.push_back(current[position]);
  co_return out;
}

Task<void> wait_for_offline_sync(Client& client) {
  if (auto owner = client.weak_from_this().lock()) co_await wait_offline_sync(std::move(owner));
}

}  // namespace

runtime_impl::SessionInflight& session_inflight(Client& client) { return *client.impl().session_inflight; }

runtime_impl::SessionEstablishmentCounters& session_counters(Client& client) { return *client.impl().session_counters; }

Task<std::expected<void, SignalMaintenanceError>> flush_signal_state(Client& client) {
  if (auto durability = inbound_durability(client); durability && durability->has_uncommitted()) {
    auto owner = client.weak_from_this().lock();
    if (!owner) co_return std::unexpected(SignalMaintenanceError::drain_shutting_down());
    if (!co_await end_drain(std::move(owner))) co_return std::unexpected(SignalMaintenanceError::drain_commit_failed());
    co_return std::expected<void, SignalMaintenanceError>{};
  }
  auto flushed = co_await client.signal_operations().flush_signal_cache_coalesced();
  if (!flushed)
    co_return std::unexpected(SignalMaintenanceError::storage(make_error(std::move(flushed.error().message))));
  co_return std::expected<void, SignalMaintenanceError>{};
}

Task<SessionsResult> establish_sessions(Client& client, std::vector<Jid> devices) {
  std::vector<Jid> current = std::move(devices);
  for (std::size_t attempt = 1;; ++attempt) {
    auto abandoned = co_await establish_attempt(client, std::move(current));
    if (!abandoned) co_return std::unexpected(std::move(abandoned.error()));
    if (abandoned->empty()) co_return SessionsResult{};
    if (auto flushed = co_await flush_signal_state(client); !flushed)
      co_return std::unexpected(DynError(std::move(flushed.error())));
    if (attempt == kSessionAttempts)
      co_return std::unexpected(
          make_error("session establishment for {} address(es) was abandoned by {} successive callers",
                     abandoned->size(), kSessionAttempts));
    current = std::move(*abandoned);
  }
}

Task<SessionsResult> ensure_e2e_sessions(Client& client, std::span<const Jid> devices) {
  if (devices.empty()) co_return SessionsResult{};
  co_await wait_for_offline_sync(client);
  std::vector<Jid> resolved;
  resolved.reserve(devices.size());
  for (const Jid& device : devices) {
    if (device.server == JidServer::Pn) {
      if (auto lid = co_await client.caches().lid_pn()->get_lid_for_pn(std::string(device.user.view()))) {
        resolved.emplace_back(*lid, JidServer::Lid, 0, device.device, 0);
        continue;
      }
    }
    resolved.push_back(device);
  }
  co_return co_await establish_sessions(client, std::move(resolved));
}

Task<SessionsResult> ensure_e2e_sessions_for(Client& client, std::span<const Jid> devices) {
  if (devices.empty()) co_return SessionsResult{};
  co_await wait_for_offline_sync(client);
  co_return co_await establish_sessions(client, std::vector<Jid>(devices.begin(), devices.end()));
}

Task<std::expected<bool, DynError>> has_session(Client& client, const Jid& device) {
  auto context = client.signal_operations().signal_context();
  if (!context) co_return std::unexpected(make_error(std::string(kNoSignalStore)));
  auto found = co_await context->backend->has_session(message::signal_address_of(device).text());
  if (!found)
    co_return std::unexpected(
        make_error("Failed to check session for {}: {}", device.to_string(), found.error().message()));
  co_return *found;
}

Task<std::expected<bool, lp::ContextError>> pairwise_retry_preflight(Client& client, const Jid& device) {
  auto context = client.signal_operations().signal_context();
  if (!context)
    co_return std::unexpected(lp::ContextError{
        "pairwise_retry_preflight",
        lp::SignalProtocolError::invalid_state("pairwise_retry_preflight", std::string(kNoSignalStore))});
  persistence::SignalAdapter adapter(context);
  co_return co_await lp::pairwise_retry_preflight(message::signal_address_of(device), adapter);
}

}  // namespace orvalis::client
