// The device registry: every known user's device list, in the topology's device-list cache in front of the
// store, read and written under the user's registry keys. Reads never fail towards consumers: a store failure is
// logged and reads as nothing stored. Writers and store reads hold the device-topology lease.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvalis/devices/device_topology.h"
#include "orvalis/devices/registry_keys.h"
#include "orvalis/store/protocol_backend.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/runtime/runtime.h"

namespace orvalis::devices {

using store::DeviceInfo;
using store::DeviceListRecord;
using SharedRecord = std::shared_ptr<const DeviceListRecord>;
using zadazi::runtime::Task;

// A user (device 0) to the user text of its other address form, as an answer names it before the mapping
// is learned.
using RegistryAliasMap =
    std::unordered_map<zadazi::binary::Jid, std::string, zadazi::binary::JidHash, zadazi::binary::JidEqual>;

// One optional record per user asked for, in order; a failed batched store read leaves the users the cache
// did not answer empty and carries its error.
struct DeviceRecordsBatch {
  std::vector<std::optional<DeviceListRecord>> records;
  std::optional<zadazi::base::DynError> error;
};

class DeviceRegistry {
 public:
  DeviceRegistry(std::shared_ptr<const store::ProtocolBackend> backend, std::shared_ptr<LidPnCache> lid_pn,
                 std::shared_ptr<DeviceTopology> topology);

  Task<RegistryKeys> keys_for_user(std::string_view user) {
    return registry_keys_for_user(*lid_pn_, std::string(user));
  }
  Task<RegistryKeys> keys_for_jid(const zadazi::binary::Jid& jid) { return registry_keys_for_jid(*lid_pn_, jid); }

  // Cache under the primary then the secondary key, then the store (the first record found, empty lists
  // included). Takes the device-topology lease for the store read and fills the cache with what it finds.
  Task<std::optional<DeviceListRecord>> load_device_record(const RegistryKeys& keys);
  // The same under the caller's lease; what the store gives is not cached, as the writer holding the lease
  // decides what the cache keeps.
  Task<std::optional<DeviceListRecord>> load_device_record_leased(const RegistryKeys& keys,
                                                                  const zadazi::runtime::MutexGuard& lease);
  Task<std::optional<DeviceListRecord>> load_user_device_record(std::string_view user) {
    const RegistryKeys keys = co_await keys_for_user(user);
    co_return co_await load_device_record(keys);
  }
  Task<std::optional<DeviceListRecord>> load_user_device_record_leased(std::string_view user,
                                                                       const zadazi::runtime::MutexGuard& lease) {
    const RegistryKeys keys = co_await keys_for_user(user);
    co_return co_await load_device_record_leased(keys, lease);
  }
  // The user's device addresses from a list with at least one device, or none.
  Task<std::optional<std::vector<zadazi::binary::Jid>>> cached_devices(const zadazi::binary::Jid& user);
  Task<std::optional<std::vector<zadazi::binary::Jid>>> get_devices_from_registry(const zadazi::binary::Jid& user);
  // Device 0 is always registered.
  Task<bool> has_registered_device(const zadazi::binary::Jid& user, std::uint16_t device);
  // The device addresses of every user found (those the cache answered first, then those the store did, each
  // in the users' order), and the users without a list. The store read takes the device-topology lease; the
  // `_leased` form reads under the caller's. Both cache what the store gives.
  using DevicesAndMissing = std::pair<std::vector<zadazi::binary::Jid>, std::vector<zadazi::binary::Jid>>;
  Task<DevicesAndMissing> get_devices_from_registry_batch(std::span<const zadazi::binary::Jid> users);
  Task<DevicesAndMissing> get_devices_from_registry_batch_leased(std::span<const zadazi::binary::Jid> users,
                                                                 const zadazi::runtime::MutexGuard& lease);
  // A user the alias map names is looked up under its own and its alias's keys, LID first; the others under
  // their registry keys. The store is asked once for every user the cache lacks, and what it gives is cached.
  // The store read takes the device-topology lease; the `_leased` form reads under the caller's.
  Task<DeviceRecordsBatch> load_device_records_batch(std::span<const zadazi::binary::Jid> users,
                                                     const RegistryAliasMap& aliases);
  Task<DeviceRecordsBatch> load_device_records_batch_leased(std::span<const zadazi::binary::Jid> users,
                                                            const RegistryAliasMap& aliases,
                                                            const zadazi::runtime::MutexGuard& lease);

  // Writes the record under the user's primary key (the caller holds the lease); a record named by its
  // phone-number user whose LID is known moves to the LID key and the old row goes.
  Task<std::expected<void, zadazi::base::DynError>> store_device_record(DeviceListRecord record);
  // The same for many records in one store write: every record goes to the cache and the journal first, then
  // all rows in one call (none written when it fails), then the rows left under a stale key go.
  Task<std::expected<void, zadazi::base::DynError>> store_device_records(std::vector<DeviceListRecord> records);
  // Forgets the user's list under both keys, in the cache and the store, so the next lookup fetches it.
  Task<void> invalidate_device_cache(std::string_view user);
  Task<void> invalidate_device_cache_leased(std::string_view user);
  // Each distinct user text once, in order.
  Task<void> invalidate_device_caches(std::span<const zadazi::binary::Jid> users);

  [[nodiscard]] DeviceTopology& topology() noexcept { return *topology_; }
  [[nodiscard]] LidPnCache& lid_pn() noexcept { return *lid_pn_; }
  [[nodiscard]] const store::ProtocolBackend& backend() noexcept { return *backend_; }

  // The device-list cache alone. Reads fill only its in-memory form; writers also reach an external
  // cache store behind it. An eviction is journalled.
  Task<SharedRecord> cached(std::string key);
  Task<void> put_cache_entry(SharedRecord record);
  Task<void> evict_cache_entry(std::string key);

 private:
  // A record now kept under `primary` loses its row and cache entry under the key it was given as.
  Task<void> drop_stale_row(const std::string& given, const std::string& primary);

  enum class ReadMode : std::uint8_t { EachKey, EachKeyKeepEmpty, Batch };
  using ReadResult = std::expected<std::vector<SharedRecord>, zadazi::base::DynError>;
  // Store reads: under a lease of their own, or under the caller's.
  Task<ReadResult> read_records(std::vector<std::string> keys, ReadMode mode, bool fill_cache);
  Task<ReadResult> read_records_leased(std::vector<std::string> keys, const zadazi::runtime::MutexGuard& lease,
                                       ReadMode mode, bool fill_cache);
  // The batch lookups around a store read `read` (a callable from keys to a ReadResult task).
  template <class Read>
  Task<DevicesAndMissing> devices_batch(std::span<const zadazi::binary::Jid> users, Read read);
  template <class Read>
  Task<DeviceRecordsBatch> records_batch(std::span<const zadazi::binary::Jid> users, const RegistryAliasMap& aliases,
                                         Read read);
  Task<SharedRecord> cached_under(const RegistryKeys& keys);

  std::shared_ptr<const store::ProtocolBackend> backend_;
  std::shared_ptr<LidPnCache> lid_pn_;
  std::shared_ptr<DeviceTopology> topology_;
};

}  // namespace orvalis::devices
