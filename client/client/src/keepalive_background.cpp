#include "orvalis/client/keepalive_background.h"

#include <platform/log/log.h>

#include <limits>

#include "internal/client_impl.h"
#include "internal/prekeys_state.h"
#include "orvalis/client/client_caches.h"
#include "orvalis/client/signed_prekey_rotation.h"
#include "orvalis/client/tc_token_prune.h"
#include "orvalis/core/lifecycle.h"
#include "orvalis/store/backend.h"

namespace orvalis::client {

namespace {

constexpr std::string_view kLog = "Client/Keepalive";
using zadazi::runtime::Task;

bool reached(std::uint32_t& counter, std::uint32_t period) noexcept {
  if (counter < std::numeric_limits<std::uint32_t>::max()) ++counter;
  if (counter < period) return false;
  counter = 0;
  return true;
}

// now - seconds, saturating at the lowest time (the true result is computed in unsigned arithmetic).
std::int64_t before(std::int64_t now, std::uint64_t seconds) noexcept {
  constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
  const auto room = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(lowest);
  if (seconds >= room) return lowest;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(now) - seconds);
}

}  // namespace

BackgroundTicks::Due BackgroundTicks::tick() noexcept {
  Due due;
  due.cleanup = reached(cleanup_, kCleanupPeriod);
  due.maintenance = reached(maintenance_, kMaintenancePeriod);
  due.key = reached(key_, kKeyMaintenancePeriod);
  return due;
}

Task<void> cleanup_expired_rows(const store::Backend& store, std::int64_t now, std::uint64_t retention,
                                bool pending_inbound, bool msg_secrets) {
  if (retention != 0) {
    if (auto r = co_await store.delete_expired_sent_messages(before(now, retention)); !r)
      platform::log::warn(kLog, "Sent message cleanup error: {}", r.error().message());
  }
  if (pending_inbound) {
    if (auto r = co_await store.delete_expired_pending_inbound(before(now, 604800)); !r)
      platform::log::warn(kLog, "Pending inbound cleanup error: {}", r.error().message());
  }
  if (auto r = co_await store.delete_expired_base_keys(before(now, 3600)); !r)
    platform::log::warn(kLog, "Base key cleanup error: {}", r.error().message());
  if (!msg_secrets) co_return;
  auto secrets = co_await store.delete_expired_msg_secrets(now);
  if (!secrets)
    platform::log::warn(kLog, "msg_secrets cleanup error: {}", secrets.error().message());
  else if (*secrets > 0)
    platform::log::debug(kLog, "Pruned {} expired msg_secrets", *secrets);
}

Task<void> cleanup_expired_rows(std::shared_ptr<Client> client, std::uint64_t retention, bool pending_inbound) {
  auto store = key_store(*client);
  if (!store) co_return;
  const bool msg_secrets = client->options().msg_secret_retention != MsgSecretRetention::NoExpiry;
  co_await cleanup_expired_rows(*store, client->wall_clock_ms() / 1000, retention, pending_inbound, msg_secrets);
}

void spawn_startup_cleanup(const std::shared_ptr<Client>& client) {
  client->runtime()->spawn_detached(
      cleanup_expired_rows(client, client->options().cache_config.sent_message_retention_seconds, false));
}

Task<void> storage_maintenance(const store::Backend& store) {
  if (auto r = co_await store.maintenance(); !r)
    platform::log::warn(kLog, "Storage maintenance error: {}", r.error().message());
}

Task<void> key_maintenance(std::shared_ptr<Client> client, std::uint64_t generation) {
  // A connection on its way out reports nothing: its failures are expected.
  auto reports = [&] {
    const auto bits = client->lifecycle().snapshot();
    return (bits & snapshot_bit::Driven) != 0 && (bits & snapshot_bit::ExpectedDisconnect) == 0;
  };
  if (client->lifecycle().generation_cell()->load() == generation) {
    auto rotated = co_await check_signed_prekey_rotation(*client);
    if (!rotated && reports())
      platform::log::warn(kLog, "Signed pre-key rotation check failed: {}", rotated.error().message());
  }
  auto pruned = co_await prune_expired_tc_tokens(*client);
  if (!pruned && reports())
    platform::log::warn(kLog, "Failed to prune expired tc_tokens: {}", pruned.error().message());
}

void start_background_work(Client& client, const BackgroundTicks::Due& due, std::uint64_t generation,
                           std::uint64_t retention) {
  auto& runtime = *client.runtime();
  const auto store = key_store(client);
  if (due.cleanup) {
    runtime.spawn_detached(cleanup_expired_rows(client.shared_from_this(), retention, true));
    runtime.spawn_detached([](std::shared_ptr<Client> c) -> Task<void> {
      co_await c->caches().run_maintenance();
    }(client.shared_from_this()));
  }
  if (due.key) runtime.spawn_detached(key_maintenance(client.shared_from_this(), generation));
  if (due.maintenance && store)
    runtime.spawn_detached(
        [](std::shared_ptr<const store::Backend> s) -> Task<void> { co_await storage_maintenance(*s); }(store));
}

}  // namespace orvalis::client
