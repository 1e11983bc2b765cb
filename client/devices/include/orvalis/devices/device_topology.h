// The version of the client's device topology, its journal of changed registry keys and the device-list
// cache the registry keeps its records in: every registry write or eviction raises the version, so that a
// reader that noted a version can ask whether the users it cares about changed since. Writers and store
// reads of the registry hold its lease. Inside a client the cache, version and journal are the client's
// own, which its LID-PN cache also writes to: a mapping learned while a device-list request is in flight
// then makes that answer stale.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zadazi/runtime/semaphore.h"
#include "zadazi/store/device_topology.h"

namespace orvalis::devices {

class DeviceTopology {
 public:
  static constexpr std::size_t kMaxJournalledKeys = zadazi::store::kTopologyJournalKeys;

  // A topology of its own, with an unbounded in-memory device-list cache.
  explicit DeviceTopology(zadazi::runtime::Runtime& runtime);
  // Cache, version and journal are `shared`'s; only the lease is this object's.
  explicit DeviceTopology(std::shared_ptr<zadazi::store::DeviceTopology> shared) : shared_(std::move(shared)) {}

  [[nodiscard]] std::uint64_t version() const { return shared_->version(); }
  // Raises the version and journals the keys' hashes; the oldest entries go beyond kMaxJournalledKeys.
  void record_changes(std::span<const std::string> keys);
  // False when the journal no longer reaches back to `since`, or a later entry names one of the hashes.
  [[nodiscard]] bool unchanged_since(std::uint64_t since, std::span<const std::uint64_t> sorted_hashes) const {
    return !shared_->changed_since(since, sorted_hashes);
  }
  // The journal's key of a registry key text.
  [[nodiscard]] static std::uint64_t key_hash(std::string_view key) noexcept;

  [[nodiscard]] zadazi::store::DeviceListCache& device_lists() noexcept { return shared_->device_lists(); }

  zadazi::runtime::Task<zadazi::runtime::MutexGuard> acquire_lease() { return lease_.lock(); }

 private:
  std::shared_ptr<zadazi::store::DeviceTopology> shared_;
  zadazi::runtime::AsyncMutex lease_;
};

}  // namespace orvalis::devices
