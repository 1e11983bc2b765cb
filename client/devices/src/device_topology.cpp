#include "orvalis/devices/device_topology.h"

namespace orvalis::devices {

DeviceTopology::DeviceTopology(zadazi::runtime::Runtime& runtime)
    : shared_(std::make_shared<zadazi::store::DeviceTopology>(
          runtime, zadazi::store::PortableCacheSettings<zadazi::store::SharedDeviceList>{})) {}

std::uint64_t DeviceTopology::key_hash(std::string_view key) noexcept { return zadazi::store::topology_key_hash(key); }

void DeviceTopology::record_changes(std::span<const std::string> keys) {
  std::vector<std::string_view> users(keys.begin(), keys.end());
  shared_->record_change(users);
}

}  // namespace orvalis::devices
