#include "orvalis/client/cache_lifecycle.h"

#include <platform/log/log.h>

#include "orvalis/client/client.h"
#include "orvalis/client/client_caches.h"
#include "orvalis/client/client_signal_operations.h"
#include "orvalis/persistence/lid_pn_warmup.h"
#include "orvalis/persistence/persistence_manager.h"
#include "zadazi/runtime/timeout.h"

namespace orvalis::client {

namespace zr = zadazi::runtime;

namespace {

zr::Task<void> warm_up(std::shared_ptr<Client> client, std::shared_ptr<const store::Backend> backend) {
  co_await persistence::warm_up_lid_pn_cache(*backend, *client->caches().lid_pn(), *client->runtime());
}

}  // namespace

void spawn_lid_pn_warm_up(const std::shared_ptr<Client>& client) {
  auto backend = client->persistence().backend();
  if (!backend) {
    platform::log::debug(kCacheLifecycleLog, "No LID-PN warm-up: the store keeps no mappings");
    return;
  }
  client->runtime()->spawn_detached(warm_up(client, std::move(backend)));
}

zr::Task<void> release_signal_cache(Client& client) {
  const auto context = client.signal_operations().signal_context();
  if (!context) co_return;
  auto& cache = *client.caches().signal_cache();
  // Bounded like every other teardown step; an abandoned flush lets go of its locks, and what it did not
  // confirm stays owed to the store.
  auto flushed = co_await zr::runtime_timeout(*client.runtime(), kReleaseFlushLimit, cache.flush(*context->rows));
  if (!flushed) {
    platform::log::warn(kCacheLifecycleLog, "Timed out flushing the signal cache at connection teardown");
  } else if (!*flushed) {
    platform::log::error(kCacheLifecycleLog, "Failed to flush signal cache at connection teardown: {}",
                         flushed->error().message);
  }
  co_await cache.drop_clean_entries();
}

}  // namespace orvalis::client
