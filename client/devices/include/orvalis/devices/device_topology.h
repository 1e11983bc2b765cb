// The version of the client's device topology and its journal of changed registry keys: every registry
// write or eviction raises the version, so that a reader that noted a version can ask whether the users it
// cares about changed since. Writers and store reads of the registry hold its lease. Inside a client the
// version and journal are the client's own, which its LID-PN cache also writes to: a mapping learned while
// a device-list request is in flight then makes that answer stale.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "zadazi/runtime/semaphore.h"

namespace zadazi::store {
class DeviceTopology;
}

namespace orvalis::devices {

class DeviceTopology {
 public:
  static constexpr std::size_t kMaxJournalledKeys = 4096;

  DeviceTopology() = default;
  // Version and journal are `shared`'s; only the lease is this object's.
  explicit DeviceTopology(std::shared_ptr<zadazi::store::DeviceTopology> shared) : shared_(std::move(shared)) {}

  [[nodiscard]] std::uint64_t version() const;
  // Raises the version and journals the keys' hashes; the oldest entries go beyond kMaxJournalledKeys.
  void record_changes(std::span<const std::string> keys);
  // False when the journal no longer reaches back to `since`, or a later entry names one of the hashes.
  [[nodiscard]] bool unchanged_since(std::uint64_t since, std::span<const std::uint64_t> sorted_hashes) const;
  // The journal's key of a registry key text.
  [[nodiscard]] static std::uint64_t key_hash(std::string_view key) noexcept;

  zadazi::runtime::Task<zadazi::runtime::MutexGuard> acquire_lease() { return lease_.lock(); }

 private:
  struct Entry {
    std::uint64_t version;
    std::vector<std::uint64_t> hashes;  // sorted, distinct
  };
  std::shared_ptr<zadazi::store::DeviceTopology> shared_;
  mutable std::mutex lock_;
  std::uint64_t version_ = 0;
  std::uint64_t floor_ = 0;  // the newest version the journal dropped
  std::size_t held_ = 0;
  std::deque<Entry> journal_;
  zadazi::runtime::AsyncMutex lease_;
};

}  // namespace orvalis::devices
