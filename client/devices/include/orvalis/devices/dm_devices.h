// The devices a direct message is encrypted to: every device of the recipient and the account's own other
// devices (own first, the sending device left out, hosted devices never), from the registry with one
// warm-up fetch for a user it lacks. A LID-addressed message names the account's devices by its LID and is
// refused while that LID is unknown. Fan-outs are kept per send target and reused while the topology
// journal shows none of their users changed.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "orvalis/devices/device_sync.h"
#include "zadazi/store/portable_cache.h"

namespace orvalis::devices {

struct DmFanout {
  std::vector<zadazi::binary::Jid> devices;  // the account's own devices first
  std::size_t own_count = 0;
};
using SharedDmFanout = std::shared_ptr<const DmFanout>;

// Drops both own addresses (user and device), then moves the account's other devices to the front.
[[nodiscard]] DmFanout dm_recipient_devices(std::vector<zadazi::binary::Jid> devices, const zadazi::binary::Jid& own_pn,
                                            const std::optional<zadazi::binary::Jid>& own_lid);

struct DmTarget {
  std::optional<zadazi::binary::Jid> own_lid;  // with the own device number; absent until known
  zadazi::binary::Jid recipient;               // as the caller addressed it
  zadazi::binary::Jid send_target;             // the recipient's one-to-one chat address
  zadazi::binary::Jid own_pn;                  // with the own device number
  bool refresh = false;
};

class DmDevices {
 public:
  // At most `capacity` fan-outs are kept (none or the largest value: unbounded), without time limits. Without
  // `use_cache` every resolution is computed afresh.
  DmDevices(std::shared_ptr<DeviceRegistry> registry, std::shared_ptr<DeviceSync> sync,
            zadazi::runtime::Runtime& runtime, std::optional<std::uint64_t> capacity = std::nullopt,
            bool use_cache = true);

  Task<std::expected<SharedDmFanout, zadazi::base::DynError>> resolve_dm_devices(DmTarget target);
  // The list and whether it may be cached.
  Task<std::expected<std::pair<std::vector<zadazi::binary::Jid>, bool>, zadazi::base::DynError>>
  resolve_dm_devices_uncached(DmTarget target);
  Task<std::expected<std::vector<zadazi::binary::Jid>, zadazi::base::DynError>> refresh_user_device_lists(
      std::vector<zadazi::binary::Jid> users);

 private:
  struct Entry {
    std::optional<zadazi::binary::Jid> own_lid;
    std::uint64_t version = 0;
    std::shared_ptr<const std::vector<std::uint64_t>> keys;
    SharedDmFanout value;
    zadazi::binary::Jid own_pn;
  };
  Task<std::vector<std::uint64_t>> key_hashes(const DmTarget& target, const DmFanout& value);

  std::shared_ptr<DeviceRegistry> registry_;
  std::shared_ptr<DeviceSync> sync_;
  bool use_cache_;
  zadazi::store::PortableCache<zadazi::binary::Jid, Entry, zadazi::binary::JidHash, zadazi::binary::JidEqual> cache_;
};

}  // namespace orvalis::devices
