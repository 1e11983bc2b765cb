#include "orvalis/client/client_caches.h"

#include <algorithm>

namespace orvalis::client {

namespace zs = zadazi::store;
namespace zr = zadazi::runtime;

namespace {

template <typename V>
zs::PortableCacheSettings<V> with_ttl(std::uint64_t capacity, std::optional<zr::Duration> ttl) {
  zs::PortableCacheSettings<V> settings;
  settings.max_capacity = capacity;
  settings.time_to_live = ttl;
  return settings;
}

zs::PortableCacheSettings<zs::SharedDeviceMap> idle_settings(const CacheLimits& limits) {
  zs::PortableCacheSettings<zs::SharedDeviceMap> settings;
  settings.max_capacity = limits.capacity;
  settings.time_to_idle = limits.time_to_idle;
  return settings;
}

}  // namespace

ClientCaches::ClientCaches(zr::Runtime& runtime, const CacheConfig& config)
    : runtime_(runtime),
      group_limits_(config.groups),
      signal_cache_(std::make_shared<zs::SignalCache>(kSignalCacheCapacity)),
      address_locks_(std::max<std::uint64_t>(config.signal_address_locks.capacity, 1)),
      chat_locks_(std::max<std::uint64_t>(config.chat_locks.capacity, 1)),
      topology_(std::make_shared<zs::DeviceTopology>(
          runtime, with_ttl<zs::SharedDeviceList>(config.device_lists.capacity, config.device_lists.time_to_live),
          config.device_lists.store)),
      lid_pn_(std::make_shared<zs::LidPnCache>(
          runtime, zs::LidPnCacheSettings{.capacity = config.lid_pn.capacity, .duration = config.lid_pn.time_to_live},
          config.lid_pn.store)),
      sender_key_devices_(runtime, idle_settings(config.sender_key_devices)) {
  lid_pn_->set_topology_link(topology_);
}

zs::GroupCache& ClientCaches::groups() {
  std::lock_guard lock(groups_mutex_);
  if (!groups_) {
    groups_ = zs::make_group_cache(
        runtime_, with_ttl<zs::SharedGroupRoutingInfo>(group_limits_.capacity, group_limits_.time_to_live),
        group_limits_.store);
  }
  return *groups_;
}

zr::Task<void> ClientCaches::run_maintenance() {
  co_await sender_key_devices_.run_maintenance();
  co_await topology_->device_lists().run_maintenance();
  co_await lid_pn_->run_maintenance();
  zs::GroupCache* groups = nullptr;
  {
    std::lock_guard lock(groups_mutex_);
    groups = groups_.get();
  }
  if (groups != nullptr) co_await groups->run_maintenance();
}

}  // namespace orvalis::client
