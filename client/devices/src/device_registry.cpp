#include "orvalis/devices/device_registry.h"

#include <algorithm>
#include <unordered_set>

#include "platform/log/log.h"

namespace orvalis::devices {

using zadazi::base::DynError;
using zadazi::base::make_error;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::binary::RedactedJid;
using zadazi::runtime::MutexGuard;

namespace {
constexpr std::string_view kLog = "orvalis::client::device_registry";

// Registry keys are bare user texts; the log shows them the way it shows addresses.
std::string shown_key(std::string_view key) { return RedactedJid(Jid(key, JidServer::Pn)).to_string(); }

// The keys a user is read under, primary first.
std::vector<std::string> registry_key_order(const RegistryKeys& keys) {
  std::vector<std::string> order{keys.primary};
  if (keys.secondary) order.push_back(*keys.secondary);
  return order;
}

std::optional<DeviceListRecord> first_registry_record(const std::expected<std::vector<SharedRecord>, DynError>& read) {
  if (!read) {
    platform::log::warn(kLog, "load_device_record: DB lookup failed: {}", read.error().alternate());
    return std::nullopt;
  }
  if (read->empty()) return std::nullopt;
  return *read->front();
}
}  // namespace

DeviceRegistry::DeviceRegistry(std::shared_ptr<const store::ProtocolBackend> backend,
                               std::shared_ptr<LidPnCache> lid_pn, std::shared_ptr<DeviceTopology> topology)
    : backend_(std::move(backend)), lid_pn_(std::move(lid_pn)), topology_(std::move(topology)) {}

Task<SharedRecord> DeviceRegistry::cached(std::string key) { co_return co_await topology_->device_lists().get(key); }

Task<void> DeviceRegistry::put_cache_entry(SharedRecord record) {
  std::string key = *record->user;
  co_await topology_->device_lists().insert(std::move(key), std::move(record));
}

Task<void> DeviceRegistry::evict_cache_entry(std::string key) {
  // A failed delete in an external cache store is logged there; the change is journalled all the same.
  (void)co_await topology_->device_lists().invalidate(key);
  topology_->record_changes(std::span<const std::string>(&key, 1));
}

Task<DeviceRegistry::ReadResult> DeviceRegistry::read_records(std::vector<std::string> keys, ReadMode mode,
                                                              bool fill_cache) {
  if (keys.empty()) co_return std::vector<SharedRecord>{};
  const MutexGuard lease = co_await topology_->acquire_lease();
  co_return co_await read_records_leased(std::move(keys), lease, mode, fill_cache);
}

Task<DeviceRegistry::ReadResult> DeviceRegistry::read_records_leased(std::vector<std::string> keys,
                                                                     const MutexGuard& /*lease*/, ReadMode mode,
                                                                     bool fill_cache) {
  std::vector<SharedRecord> out;
  if (keys.empty()) co_return out;
  if (mode == ReadMode::Batch) {
    std::vector<store::SharedText> texts;
    texts.reserve(keys.size());
    for (const auto& k : keys) texts.push_back(store::share_text(k));
    auto batch = co_await backend_->get_device_lists_batch(texts);
    if (!batch) co_return std::unexpected(DynError(std::move(batch.error())));
    for (auto& r : *batch)
      if (!r.devices.empty()) out.push_back(std::make_shared<const DeviceListRecord>(std::move(r)));
  } else {
    for (const auto& k : keys) {
      auto got = co_await backend_->get_device_list(k);
      if (!got) {
        platform::log::warn(kLog, "device registry DB lookup failed for {}: {}", shown_key(k),
                            store::error_chain(got.error()));
        continue;
      }
      if (!*got) continue;
      if (mode == ReadMode::EachKey && (*got)->devices.empty()) continue;
      out.push_back(std::make_shared<const DeviceListRecord>(std::move(**got)));
    }
  }
  // An external cache store is left to the writers.
  if (fill_cache)
    for (const auto& r : out) co_await topology_->device_lists().insert_in_memory(*r->user, r);
  co_return out;
}

Task<SharedRecord> DeviceRegistry::cached_under(const RegistryKeys& keys) {
  if (auto hit = co_await cached(keys.primary)) co_return hit;
  if (keys.secondary) co_return co_await cached(*keys.secondary);
  co_return nullptr;
}

Task<std::optional<DeviceListRecord>> DeviceRegistry::load_device_record(const RegistryKeys& keys) {
  if (auto hit = co_await cached_under(keys)) co_return *hit;
  co_return first_registry_record(co_await read_records(registry_key_order(keys), ReadMode::EachKeyKeepEmpty, true));
}

Task<std::optional<DeviceListRecord>> DeviceRegistry::load_device_record_leased(const RegistryKeys& keys,
                                                                                const MutexGuard& lease) {
  if (auto hit = co_await cached_under(keys)) co_return *hit;
  co_return first_registry_record(
      co_await read_records_leased(registry_key_order(keys), lease, ReadMode::EachKeyKeepEmpty, false));
}

Task<std::optional<std::vector<Jid>>> DeviceRegistry::cached_devices(const Jid& user) {
  const RegistryKeys keys = co_await keys_for_jid(user);
  {
    auto hit = co_await cached(keys.primary);
    if (hit && !hit->devices.empty()) co_return device_jids_for_user(user, hit->devices);
  }
  if (keys.secondary) {
    auto hit = co_await cached(*keys.secondary);
    if (hit && !hit->devices.empty()) co_return device_jids_for_user(user, hit->devices);
  }
  co_return std::nullopt;
}

Task<std::optional<std::vector<Jid>>> DeviceRegistry::get_devices_from_registry(const Jid& user) {
  if (auto hit = co_await cached_devices(user)) co_return hit;
  const RegistryKeys keys = co_await keys_for_jid(user);
  auto read = co_await read_records(registry_key_order(keys), ReadMode::EachKey, true);
  if (!read || read->empty()) co_return std::nullopt;
  co_return device_jids_for_user(user, read->front()->devices);
}

Task<bool> DeviceRegistry::has_registered_device(const Jid& user, std::uint16_t device) {
  if (device == 0) co_return true;
  const RegistryKeys keys = co_await keys_for_jid(user);
  auto record = co_await load_device_record(keys);
  if (!record) co_return false;
  co_return std::any_of(record->devices.begin(), record->devices.end(),
                        [&](const DeviceInfo& d) { return d.device_id == device; });
}

template <class Read>
Task<DeviceRegistry::DevicesAndMissing> DeviceRegistry::devices_batch(std::span<const Jid> users, Read read_keys) {
  std::vector<Jid> found;
  found.reserve(users.size() * 2);
  std::vector<Jid> missing;
  std::vector<std::pair<std::size_t, RegistryKeys>> pending;
  for (std::size_t i = 0; i < users.size(); ++i) {
    RegistryKeys keys = co_await keys_for_jid(users[i]);
    SharedRecord hit = co_await cached(keys.primary);
    if ((!hit || hit->devices.empty()) && keys.secondary) hit = co_await cached(*keys.secondary);
    if (hit && !hit->devices.empty()) {
      auto jids = device_jids_for_user(users[i], hit->devices);
      found.insert(found.end(), jids.begin(), jids.end());
    } else {
      pending.emplace_back(i, std::move(keys));
    }
  }
  if (pending.empty()) co_return std::pair{std::move(found), std::move(missing)};
  std::vector<std::string> keys;
  for (const auto& [i, k] : pending) {
    keys.push_back(k.primary);
    if (k.secondary) keys.push_back(*k.secondary);
  }
  const std::size_t key_count = keys.size();
  auto read = co_await read_keys(std::move(keys));
  std::unordered_map<std::string, SharedRecord> by_user;
  if (!read) {
    platform::log::warn(kLog, "device registry: batched DB lookup failed for {} keys: {}", key_count,
                        read.error().alternate());
  } else {
    for (auto& r : *read) by_user.insert_or_assign(*r->user, r);
  }
  for (const auto& [i, k] : pending) {
    auto it = by_user.find(k.primary);
    if (it == by_user.end() && k.secondary) it = by_user.find(*k.secondary);
    if (it != by_user.end() && !it->second->devices.empty()) {
      auto jids = device_jids_for_user(users[i], it->second->devices);
      found.insert(found.end(), jids.begin(), jids.end());
    } else {
      missing.push_back(users[i]);
    }
  }
  co_return std::pair{std::move(found), std::move(missing)};
}

template <class Read>
Task<DeviceRecordsBatch> DeviceRegistry::records_batch(std::span<const Jid> users, const RegistryAliasMap& aliases,
                                                       Read read_keys) {
  DeviceRecordsBatch out;
  out.records.resize(users.size());
  std::vector<std::pair<std::size_t, RegistryKeys>> pending;
  for (std::size_t i = 0; i < users.size(); ++i) {
    const Jid& user = users[i];
    const std::string text(user.user.view());
    RegistryKeys keys;
    const auto alias = aliases.find(user.with_device(0));
    if (alias != aliases.end() && user.server == JidServer::Lid) {
      keys = RegistryKeys{RegistryKeys::Kind::FromLid, text, alias->second};
    } else if (alias != aliases.end() && user.server == JidServer::Pn) {
      keys = RegistryKeys{RegistryKeys::Kind::FromPn, alias->second, text};
    } else {
      keys = co_await keys_for_jid(user);
    }
    SharedRecord hit = co_await cached(keys.primary);
    if (!hit && keys.secondary) hit = co_await cached(*keys.secondary);
    if (hit) {
      out.records[i] = *hit;
    } else {
      pending.emplace_back(i, std::move(keys));
    }
  }
  if (pending.empty()) co_return out;
  std::vector<std::string> to_read;
  for (const auto& [i, k] : pending) {
    to_read.push_back(k.primary);
    if (k.secondary) to_read.push_back(*k.secondary);
  }
  auto read = co_await read_keys(std::move(to_read));
  if (!read) {
    out.error.emplace(std::move(read.error()));
    co_return out;
  }
  std::unordered_map<std::string, SharedRecord> by_user;
  for (auto& r : *read) by_user.insert_or_assign(*r->user, r);
  for (const auto& [i, k] : pending) {
    auto it = by_user.find(k.primary);
    if (it == by_user.end() && k.secondary) it = by_user.find(*k.secondary);
    if (it != by_user.end()) out.records[i] = *it->second;
  }
  co_return out;
}

Task<DeviceRegistry::DevicesAndMissing> DeviceRegistry::get_devices_from_registry_batch(std::span<const Jid> users) {
  co_return co_await devices_batch(
      users, [this](std::vector<std::string> keys) { return read_records(std::move(keys), ReadMode::Batch, true); });
}

Task<DeviceRegistry::DevicesAndMissing> DeviceRegistry::get_devices_from_registry_batch_leased(
    std::span<const Jid> users, const MutexGuard& lease) {
  co_return co_await devices_batch(users, [this, &lease](std::vector<std::string> keys) {
    return read_records_leased(std::move(keys), lease, ReadMode::Batch, true);
  });
}

Task<DeviceRecordsBatch> DeviceRegistry::load_device_records_batch(std::span<const Jid> users,
                                                                   const RegistryAliasMap& aliases) {
  co_return co_await records_batch(users, aliases, [this](std::vector<std::string> keys) {
    return read_records(std::move(keys), ReadMode::Batch, true);
  });
}

Task<DeviceRecordsBatch> DeviceRegistry::load_device_records_batch_leased(std::span<const Jid> users,
                                                                          const RegistryAliasMap& aliases,
                                                                          const MutexGuard& lease) {
  co_return co_await records_batch(users, aliases, [this, &lease](std::vector<std::string> keys) {
    return read_records_leased(std::move(keys), lease, ReadMode::Batch, true);
  });
}

Task<std::expected<void, DynError>> DeviceRegistry::store_device_record(DeviceListRecord record) {
  const std::string given = record.user ? *record.user : std::string();
  const RegistryKeys keys = co_await keys_for_user(given);
  record.user = store::share_text(keys.primary);
  auto shared = std::make_shared<const DeviceListRecord>(std::move(record));
  co_await put_cache_entry(shared);
  std::vector<std::string> changed{given, keys.primary};
  if (keys.secondary) changed.push_back(*keys.secondary);
  topology_->record_changes(changed);
  if (auto written = co_await backend_->update_device_list(*shared); !written)
    co_return std::unexpected(
        make_error("Failed to update device list in backend: {}", store::error_chain(written.error())));
  if (given != keys.primary) co_await drop_stale_row(given, keys.primary);
  co_return std::expected<void, DynError>{};
}

Task<std::expected<void, DynError>> DeviceRegistry::store_device_records(std::vector<DeviceListRecord> records) {
  if (records.empty()) co_return std::expected<void, DynError>{};
  std::vector<std::pair<std::string, std::string>> stale;  // (given, primary)
  std::vector<std::string> changed;
  for (auto& record : records) {
    std::string given = record.user ? *record.user : std::string();
    const RegistryKeys keys = co_await keys_for_user(given);
    record.user = store::share_text(keys.primary);
    changed.push_back(given);
    changed.push_back(keys.primary);
    if (keys.secondary) changed.push_back(*keys.secondary);
    if (given != keys.primary) stale.emplace_back(std::move(given), keys.primary);
  }
  for (const auto& record : records) co_await put_cache_entry(std::make_shared<const DeviceListRecord>(record));
  topology_->record_changes(changed);
  if (auto written = co_await backend_->update_device_lists(records); !written)
    co_return std::unexpected(
        make_error("Failed to update device lists in backend: {}", store::error_chain(written.error())));
  for (const auto& [given, primary] : stale) co_await drop_stale_row(given, primary);
  co_return std::expected<void, DynError>{};
}

Task<void> DeviceRegistry::drop_stale_row(const std::string& given, const std::string& primary) {
  co_await evict_cache_entry(given);
  if (auto deleted = co_await backend_->delete_device_list(given); !deleted)
    platform::log::warn(kLog, "Failed to delete stale device row under {} after canonical flip: {}", shown_key(given),
                        store::error_chain(deleted.error()));
  co_await evict_cache_entry(given);
  platform::log::debug(kLog, "Device registry: stored under LID {} (resolved from {})", shown_key(primary),
                       shown_key(given));
}

Task<void> DeviceRegistry::invalidate_device_cache_leased(std::string_view user) {
  const RegistryKeys keys = co_await keys_for_user(user);
  std::vector<std::string> order{keys.primary};
  if (keys.secondary) order.push_back(*keys.secondary);
  for (const auto& k : order) {
    co_await evict_cache_entry(k);
    if (auto deleted = co_await backend_->delete_device_list(k); !deleted)
      platform::log::warn(kLog, "Failed to delete device registry from DB for {}: {}", shown_key(k),
                          store::error_chain(deleted.error()));
    co_await evict_cache_entry(k);
  }
  platform::log::debug(kLog, "Invalidated device cache for user: {}", shown_key(user));
}

Task<void> DeviceRegistry::invalidate_device_cache(std::string_view user) {
  auto lease = co_await topology_->acquire_lease();
  co_await invalidate_device_cache_leased(user);
}

Task<void> DeviceRegistry::invalidate_device_caches(std::span<const Jid> users) {
  std::vector<std::string> seen;
  for (const auto& j : users) {
    const std::string user(j.user.view());
    if (std::find(seen.begin(), seen.end(), user) != seen.end()) continue;
    seen.push_back(user);
    co_await invalidate_device_cache(user);
  }
}

}  // namespace orvalis::devices
