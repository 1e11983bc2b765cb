#include "orvalis/devices/device_topology.h"

#include <algorithm>

#include "zadazi/store/device_topology.h"

namespace orvalis::devices {

std::uint64_t DeviceTopology::key_hash(std::string_view key) noexcept {
  return zadazi::store::topology_key_hash(key);
}

std::uint64_t DeviceTopology::version() const {
  if (shared_) return shared_->version();
  std::lock_guard lock(lock_);
  return version_;
}

void DeviceTopology::record_changes(std::span<const std::string> keys) {
  if (shared_) {
    std::vector<std::string_view> users(keys.begin(), keys.end());
    shared_->record_change(users);
    return;
  }
  std::vector<std::uint64_t> hashes;
  hashes.reserve(keys.size());
  for (const auto& k : keys) hashes.push_back(key_hash(k));
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  std::lock_guard lock(lock_);
  ++version_;
  if (hashes.empty()) return;
  held_ += hashes.size();
  journal_.push_back({version_, std::move(hashes)});
  while (held_ > kMaxJournalledKeys && !journal_.empty()) {
    held_ -= journal_.front().hashes.size();
    floor_ = journal_.front().version;
    journal_.pop_front();
  }
}

bool DeviceTopology::unchanged_since(std::uint64_t since, std::span<const std::uint64_t> sorted_hashes) const {
  if (shared_) return !shared_->changed_since(since, sorted_hashes);
  std::lock_guard lock(lock_);
  if (since < floor_) return false;
  for (auto it = journal_.rbegin(); it != journal_.rend() && it->version > since; ++it) {
    auto a = it->hashes.begin();
    auto b = sorted_hashes.begin();
    while (a != it->hashes.end() && b != sorted_hashes.end()) {
      if (*a == *b) return false;
      if (*a < *b)
        ++a;
      else
        ++b;
    }
  }
  return true;
}

}  // namespace orvalis::devices
