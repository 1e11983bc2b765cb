// Which devices of a group's members already hold the account's current sender key, per group, as a
// read-optimised copy of the store's tracking rows. A map's shape never changes once built; only its has-key
// flags go from true to false in place. A device that gains the key is recorded by dropping the group's entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zadazi/binary/jid.h"
#include "zadazi/store/address_map.h"
#include "zadazi/store/portable_cache.h"

namespace zadazi::store {

struct SenderKeyDeviceRow {
  std::string device_jid;
  bool has_key = false;
};

class SenderKeyDeviceMap {
 public:
  struct Entry {
    Entry(std::uint16_t d, bool k) : device(d), has_key(k) {}
    std::uint16_t device;
    mutable std::atomic<bool> has_key;  // the only part of a built map that changes
  };

  // Rows whose JID does not parse are skipped with a warning; of two rows for one device, false wins.
  [[nodiscard]] static std::shared_ptr<const SenderKeyDeviceMap> from_rows(std::span<const SenderKeyDeviceRow> rows);

  // The device holds the key, and so does its user's primary device (device 0).
  [[nodiscard]] bool has_key(std::string_view user, std::uint16_t device) const;
  // Clears the flags of the listed devices; users in `skip_users` are never touched. Adds 1 to the change
  // count when some flag was set.
  void mark_without_key(std::span<const binary::Jid> devices, std::span<const std::string_view> skip_users) const;
  [[nodiscard]] bool lists(std::string_view user, std::uint16_t device) const;
  [[nodiscard]] std::uint64_t change_count() const noexcept { return change_count_.load(); }

 private:
  const std::deque<Entry>* devices_of(std::string_view user) const;

  std::unordered_map<std::string_view, std::deque<Entry>, KeyedTextHash> users_;
  std::deque<std::string> texts_;  // the user texts the map's keys view
  mutable std::atomic<std::uint64_t> change_count_{0};
};

using SharedDeviceMap = std::shared_ptr<const SenderKeyDeviceMap>;
using SenderKeyRowsResult = std::expected<std::vector<SenderKeyDeviceRow>, std::string>;

class SenderKeyDeviceCache {
 public:
  SenderKeyDeviceCache(runtime::Runtime& runtime, PortableCacheSettings<SharedDeviceMap> settings)
      : cache_(runtime, std::move(settings)) {}

  [[nodiscard]] runtime::Task<std::optional<SharedDeviceMap>> get(const std::string& group) {
    return cache_.get(group);
  }
  // The cached map, or the one built from `read()` (a callable returning `Task<SenderKeyRowsResult>`); a
  // failed read caches the empty map, so every device counts as lacking the key.
  template <typename Read>
  [[nodiscard]] runtime::Task<SharedDeviceMap> get_or_load(const std::string& group, Read read) {
    return cache_.get_or_init(group, [group, read = std::move(read)]() mutable -> runtime::Task<SharedDeviceMap> {
      co_return load_group(group, co_await read());
    });
  }

  [[nodiscard]] runtime::Task<void> invalidate_group(const std::string& group) { return cache_.invalidate(group); }
  [[nodiscard]] runtime::Task<void> run_maintenance() { return cache_.run_maintenance(); }
  // Drops every group whose map lists the device, whatever its flag.
  [[nodiscard]] runtime::Task<void> invalidate_device(std::string_view user, std::uint16_t device);
  [[nodiscard]] runtime::Task<void> mark_without_key(const std::string& group, std::span<const binary::Jid> devices,
                                                     std::optional<std::string_view> own_pn_user,
                                                     std::optional<std::string_view> own_lid_user);

  [[nodiscard]] static SharedDeviceMap load_group(std::string_view group, SenderKeyRowsResult rows);

 private:
  PortableCache<std::string, SharedDeviceMap> cache_;
};

}  // namespace zadazi::store
