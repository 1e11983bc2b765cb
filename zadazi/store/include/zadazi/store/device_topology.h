// The device lists of the contacts the client has resolved, one shared immutable record per user, and the
// topology journal: every invalidation of a user's list raises the topology version and records the user's
// key hash, so that work done at an earlier version can ask cheaply whether any user it relied on changed.
// The journal keeps at most 4096 key hashes; a version older than what it still covers counts as changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zadazi/store/cache_record.h"
#include "zadazi/store/typed_cache.h"

namespace zadazi::store {

// A device list as its stored form is read, before it becomes a shared record.
struct DeviceListRecordDe {
  std::string user;
  std::vector<DeviceInfo> devices;
  std::int64_t timestamp = 0;
  std::optional<std::string> phash;
  std::optional<std::uint32_t> raw_id;
};

struct DeviceListRecord {
  // The user becomes a shared text; the devices and the phash are kept without spare capacity.
  [[nodiscard]] static DeviceListRecord from_stored(DeviceListRecordDe&& stored);

  std::shared_ptr<const std::string> user;  // the cache key
  std::vector<DeviceInfo> devices;
  std::int64_t timestamp = 0;
  std::optional<std::string> phash;
  std::optional<std::uint32_t> raw_id;

  friend bool operator==(const DeviceListRecord& a, const DeviceListRecord& b) {
    const bool same_user = a.user == b.user || (a.user && b.user && *a.user == *b.user);
    return same_user && a.devices == b.devices && a.timestamp == b.timestamp && a.phash == b.phash &&
           a.raw_id == b.raw_id;
  }
};

template <>
struct RecordCodec<DeviceListRecord> {
  static void encode(const DeviceListRecord& record, std::string& out);
  [[nodiscard]] static json::Result<DeviceListRecord> decode(std::string_view text);
};

using SharedDeviceList = std::shared_ptr<const DeviceListRecord>;
using DeviceListCache = TypedCache<std::string, DeviceListRecord>;

inline constexpr std::string_view kDeviceListNamespace = "device_registry";
inline constexpr std::uint64_t kTopologyJournalKeys = 4096;

// SipHash-1-3 of the text and 0xFF under one key drawn per process.
[[nodiscard]] std::uint64_t topology_key_hash(std::string_view user) noexcept;
// The hashes of `users`, ascending, without duplicates.
[[nodiscard]] std::vector<std::uint64_t> topology_key_hashes(std::span<const std::string_view> users);

class DeviceTopology {
 public:
  // With a store, the device-list cache lives there (namespace "device_registry", the settings' time-to-live).
  DeviceTopology(runtime::Runtime& runtime, PortableCacheSettings<SharedDeviceList> settings,
                 std::shared_ptr<CacheStore> store = nullptr);

  [[nodiscard]] DeviceListCache& device_lists() noexcept { return cache_; }

  [[nodiscard]] runtime::Task<SharedDeviceList> cached_device_list(const std::string& user) { return cache_.get(user); }
  // Removes the user's list (a store failure is logged and ignored), then records the change.
  [[nodiscard]] runtime::Task<void> invalidate_device_list(std::string user);
  void record_change(std::span<const std::string_view> users);

  // The version the next piece of work starts at; read without the journal lock.
  [[nodiscard]] std::uint64_t version() const noexcept { return version_.load(std::memory_order_acquire); }
  // True when work done at `version` may be stale for the users of `sorted_hashes` (ascending): the version is
  // older than what the journal still covers, or a later change names one of them.
  [[nodiscard]] bool changed_since(std::uint64_t version, std::span<const std::uint64_t> sorted_hashes);

  struct JournalView {
    std::size_t entries = 0;
    std::uint64_t total_keys = 0;
    std::uint64_t floor = 0;
    std::uint64_t oldest_version = 0;  // 0 when empty
  };
  [[nodiscard]] JournalView journal_view();

 private:
  struct Entry {
    std::uint64_t version;
    std::vector<std::uint64_t> hashes;
  };

  DeviceListCache cache_;
  std::atomic<std::uint64_t> version_{0};
  std::mutex journal_mutex_;
  std::deque<Entry> entries_;
  std::uint64_t total_keys_ = 0;
  std::uint64_t floor_ = 0;
};

}  // namespace zadazi::store
