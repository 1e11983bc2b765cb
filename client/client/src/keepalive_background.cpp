#include "orvalis/client/keepalive_background.h"

// g++ 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <platform/log/log.h>

#include <limits>

#include "client_impl.h"
#include "orvalis/client/client_caches.h"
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
                                bool pending_inbound) {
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
  auto secrets = co_await store.delete_expired_msg_secrets(now);
  if (!secrets)
    platform::log::warn(kLog, "msg_secrets cleanup error: {}", secrets.error().message());
  else if (*secrets > 0)
    platform::log::debug(kLog, "Pruned {} expired msg_secrets", *secrets);
}

Task<void> storage_maintenance(const store::Backend& store) {
  if (auto r = co_await store.maintenance(); !r)
    platform::log::warn(kLog, "Storage maintenance error: {}", r.error().message());
}

void start_background_work(Client& client, const BackgroundTicks::Due& due) {
  auto& runtime = *client.runtime();
  const auto store = client.impl().services.protocol_store;
  if (due.cleanup) {
    if (store)
      runtime.spawn_detached([](std::shared_ptr<store::Backend> s, std::int64_t now) -> Task<void> {
        co_await cleanup_expired_rows(*s, now, 0, true);
      }(store, client.wall_clock_ms() / 1000));
    runtime.spawn_detached([](std::shared_ptr<Client> c) -> Task<void> {
      co_await c->caches().run_maintenance();
    }(client.shared_from_this()));
  }
  if (due.maintenance && store)
    runtime.spawn_detached(
        [](std::shared_ptr<store::Backend> s) -> Task<void> { co_await storage_maintenance(*s); }(store));
  // Key maintenance (the signed pre-key rotation check, the trusted-contact token pruning) has no body on
  // the client yet; its tick is counted so that it starts on time once it has one.
}

}  // namespace orvalis::client
