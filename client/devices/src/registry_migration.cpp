#include "orvalis/devices/registry_migration.h"

#include <algorithm>

#include "platform/log/log.h"

namespace orvalis::devices {

using zadazi::base::DynError;
using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::binary::RedactedJid;

namespace {

constexpr std::string_view kLog = "orvalis::client::device_registry";

std::string shown(std::string_view user, JidServer server) { return RedactedJid(Jid(user, server)).to_string(); }

Task<std::expected<bool, DynError>> cache_binds(LidPnCache& cache, std::string_view pn, std::string_view lid) {
  auto lid_of_pn = co_await cache.get_lid_for_pn(std::string(pn));
  auto pn_of_lid = co_await cache.get_pn_for_lid(std::string(lid));
  co_return lid_of_pn == lid&& pn_of_lid == pn;
}

// The newer non-empty list wins; a tie goes to the LID row.
DeviceListRecord kept_record(DeviceListRecord pn_row, std::optional<DeviceListRecord> lid_row) {
  if (!lid_row || lid_row->devices.empty()) return pn_row;
  if (pn_row.devices.empty() || lid_row->timestamp >= pn_row.timestamp) return std::move(*lid_row);
  return pn_row;
}

// Steps under the mapping lock and the lease: move the phone-number row to the LID key.
Task<void> move_row(DeviceRegistry& registry, const std::string& pn, const std::string& lid,
                    const MappingOwnershipCheck& check) {
  auto mapping_lock = co_await registry.lid_pn().mapping_lock();
  auto lease = co_await registry.topology().acquire_lease();
  // Two awaits in one conditional expression miscompile under g++ 12.
  std::expected<bool, DynError> owned = false;
  if (check) {
    owned = co_await check(pn, lid, mapping_lock);
  } else {
    owned = co_await cache_binds(registry.lid_pn(), pn, lid);
  }
  if (!owned) {
    platform::log::warn(kLog, "Skipping registry discovery migration after ownership lookup failure: {}",
                        owned.error().alternate());
    co_return;
  }
  if (!*owned) co_return;
  auto pn_row = co_await registry.backend().get_device_list(pn);
  if (!pn_row) {
    platform::log::warn(kLog, "Failed to check for PN device registry entry: {}", store::error_chain(pn_row.error()));
    co_return;
  }
  if (!*pn_row) co_return;
  platform::log::info(kLog, "Migrating device registry entry from PN {} to LID {} ({} devices)",
                      shown(pn, JidServer::Pn), shown(lid, JidServer::Lid), (*pn_row)->devices.size());

  std::optional<DeviceListRecord> lid_row;
  SharedRecord cached = co_await registry.cached(lid);
  if (cached) {
    lid_row = *cached;
  } else {
    auto stored = co_await registry.backend().get_device_list(lid);
    if (!stored) {
      platform::log::warn(kLog, "Failed to check canonical device registry during migration: {}",
                          store::error_chain(stored.error()));
      co_return;
    }
    lid_row = std::move(*stored);
  }
  DeviceListRecord kept = kept_record(std::move(**pn_row), std::move(lid_row));
  kept.user = store::share_text(lid);
  const std::vector<std::string> both{lid, pn};
  auto written = co_await registry.backend().update_device_list(kept);
  if (!written) {
    registry.topology().record_changes(both);
    platform::log::warn(kLog, "Failed to migrate device registry to LID: {}", store::error_chain(written.error()));
    co_return;
  }
  co_await registry.put_cache_entry(std::make_shared<const DeviceListRecord>(std::move(kept)));
  registry.topology().record_changes(both);
  co_await registry.evict_cache_entry(pn);
  if (auto deleted = co_await registry.backend().delete_device_list(pn); !deleted)
    platform::log::warn(kLog, "Failed to delete PN-keyed device row during LID migration: {}",
                        store::error_chain(deleted.error()));
  co_await registry.evict_cache_entry(pn);
  // The lease, then the mapping lock, are released here in that order.
}

}  // namespace

Task<void> migrate_tc_token_to_lid(DeviceRegistry& registry, std::string pn, std::string lid) {
  auto mapping_lock = co_await registry.lid_pn().mapping_lock();
  auto bound = co_await cache_binds(registry.lid_pn(), pn, lid);
  if (!bound || !*bound) co_return;
  const store::ProtocolBackend& backend = registry.backend();
  auto row = co_await backend.get_tc_token(pn);
  if (!row) {
    platform::log::warn(kLog, "tc token migration: reading PN-keyed token failed: {}", store::error_chain(row.error()));
    co_return;
  }
  if (!*row) co_return;
  if (!(*row)->token.empty()) {
    auto written = co_await backend.store_received_tc_token(lid, (*row)->token, (*row)->token_timestamp);
    if (!written) {
      platform::log::warn(kLog, "tc token migration: writing LID-keyed token failed: {}",
                          store::error_chain(written.error()));
      co_return;
    }
  }
  if ((*row)->sender_timestamp) {
    auto written = co_await backend.put_tc_token_keep_newest(lid, *(*row)->sender_timestamp);
    if (!written) {
      platform::log::warn(kLog, "tc token migration: writing LID sender timestamp failed: {}",
                          store::error_chain(written.error()));
      co_return;
    }
  }
  if (auto dropped = co_await backend.delete_tc_token(pn); !dropped)
    platform::log::warn(kLog, "tc token migration: dropping PN-keyed token failed: {}",
                        store::error_chain(dropped.error()));
}

Task<void> migrate_device_registry_to_lid(DeviceRegistry& registry, std::span<const store::LidPnMapping> rows,
                                          std::span<const bool> flags, SignalSide& signal,
                                          MappingOwnershipCheck check) {
  const std::size_t n = std::min(rows.size(), flags.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!flags[i]) continue;
    const std::string pn = rows[i].phone_number;
    const std::string lid = rows[i].lid;
    co_await move_row(registry, pn, lid, check);
    co_await signal.migrate_signal_sessions(pn, lid);
    co_await migrate_tc_token_to_lid(registry, pn, lid);
  }
}

Task<void> migrate_device_registry_to_lid(DeviceRegistry& registry, LearnedMappings learned, SignalSide& signal) {
  const std::unique_ptr<bool[]> flags(new bool[learned.flags.size()]);
  std::copy(learned.flags.begin(), learned.flags.end(), flags.get());
  co_await migrate_device_registry_to_lid(registry, learned.rows,
                                          std::span<const bool>(flags.get(), learned.flags.size()), signal);
}

}  // namespace orvalis::devices
