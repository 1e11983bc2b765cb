// The caches one client keeps for as long as it lives: the Signal cache, the per-address Signal locks and
// the per-chat locks, the device topology with its device-list cache, the LID-PN cache (linked to the
// topology, so that every learned mapping is recorded there), the sender-key device cache, the group cache
// (built on first use) and the server-properties store. Built once from the cache configuration; every
// cache locks on its own.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "orvalis/client/cache_config.h"
#include "orvalis/message/address_locks.h"
#include "zadazi/store/ab_props.h"
#include "zadazi/store/device_topology.h"
#include "zadazi/store/group_cache.h"
#include "zadazi/store/lid_migration.h"
#include "zadazi/store/lid_pn_cache.h"
#include "zadazi/store/sender_key_device_cache.h"
#include "zadazi/store/signal_cache.h"

namespace orvalis::client {

// The number of entries per section the Signal cache's capacity trims work from.
inline constexpr std::uint64_t kSignalCacheCapacity = 2000;

class ClientCaches {
 public:
  // `runtime` must outlive the caches.
  ClientCaches(zadazi::runtime::Runtime& runtime, const CacheConfig& config);
  ClientCaches(const ClientCaches&) = delete;
  ClientCaches& operator=(const ClientCaches&) = delete;

  [[nodiscard]] const std::shared_ptr<zadazi::store::SignalCache>& signal_cache() const noexcept {
    return signal_cache_;
  }
  [[nodiscard]] const std::shared_ptr<zadazi::store::DeviceTopology>& topology() const noexcept { return topology_; }
  [[nodiscard]] const std::shared_ptr<zadazi::store::LidPnCache>& lid_pn() const noexcept { return lid_pn_; }
  [[nodiscard]] zadazi::store::SenderKeyDeviceCache& sender_key_devices() noexcept { return sender_key_devices_; }
  [[nodiscard]] const std::shared_ptr<zadazi::store::AbProps>& ab_props() const noexcept { return ab_props_; }
  // In the group entry's store when it has one, else in memory.
  [[nodiscard]] zadazi::store::GroupCache& groups();

  // The per-address Signal locks, shared with the receive path; a held lock is never evicted.
  [[nodiscard]] message::AddressLockCache& address_locks() noexcept { return address_locks_; }
  // The per-chat locks (Client::lock_chat); a held lock is never evicted.
  [[nodiscard]] message::AddressLockCache& chat_locks() noexcept { return chat_locks_; }

  // Removes expired entries of every expiring cache and prunes unused init locks (the keepalive's round).
  [[nodiscard]] zadazi::runtime::Task<void> run_maintenance();

 private:
  zadazi::runtime::Runtime& runtime_;
  StoredCacheLimits group_limits_;
  std::shared_ptr<zadazi::store::SignalCache> signal_cache_;
  message::AddressLockCache address_locks_;
  message::AddressLockCache chat_locks_;
  std::shared_ptr<zadazi::store::DeviceTopology> topology_;
  std::shared_ptr<zadazi::store::LidPnCache> lid_pn_;
  zadazi::store::SenderKeyDeviceCache sender_key_devices_;
  std::shared_ptr<zadazi::store::AbProps> ab_props_ = std::make_shared<zadazi::store::AbProps>();
  std::mutex groups_mutex_;
  std::unique_ptr<zadazi::store::GroupCache> groups_;
};

}  // namespace orvalis::client
