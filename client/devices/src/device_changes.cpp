#include "orvalis/devices/device_changes.h"

#include <algorithm>

#include "platform/log/log.h"
#include "zadazi/pairing/companion_check.h"

namespace orvalis::devices {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::binary::RedactedJid;

namespace {
constexpr std::string_view kNotificationLog = "orvalis::handlers::notification::device";
constexpr std::string_view kRegistryLog = "orvalis::client::device_registry";

// The warnings of the remove path.
void warn_device_limit(std::uint32_t device) {
  platform::log::warn(kNotificationLog, "patch_device_remove: device_id {} > u16::MAX \u2014 nothing to remove",
                      device);
}
void warn_remove_cleanup(const Jid& user, std::uint16_t device, const store::StoreError& e) {
  platform::log::warn(kNotificationLog,
                      "patch_device_remove: sender-key cleanup failed for {}:{}: {} \u2014 aborting registry update",
                      RedactedJid(user).to_string(), device, store::error_chain(e));
}

bool has_device(const DeviceListRecord& r, std::uint16_t id) {
  return std::any_of(r.devices.begin(), r.devices.end(), [&](const DeviceInfo& d) { return d.device_id == id; });
}
}  // namespace

bool takes_tc_token(const Jid& user) noexcept {
  const std::string_view u = user.user.view();
  if (user.server == JidServer::Bot) return false;
  if (user.server == JidServer::Broadcast && u == "status") return false;
  if (user.server == JidServer::Pn && user.device == 0 &&
      ((u.size() >= 7 && u.starts_with("1313555")) || (u.size() >= 9 && u.starts_with("131655500"))))
    return false;
  return true;
}

Task<void> DeviceChanges::retire(const RegistryKeys& keys, std::vector<std::uint16_t> devices) {
  if (!devices.empty()) co_await signal_.retire_device_sessions(keys, std::move(devices));
}

Task<void> DeviceChanges::clear_companion_devices(const Jid& user, const RegistryKeys& keys,
                                                  const DeviceListRecord& record) {
  std::vector<std::uint16_t> companions;
  for (const auto& d : record.devices)
    if (d.device_id != 0) companions.push_back(d.device_id);
  platform::log::info(kRegistryLog,
                      "Clearing device record for user {}: removing {} non-primary device(s) due to raw_id change",
                      RedactedJid(user).to_string(), companions.size());
  co_await retire(keys, std::move(companions));
}

bool DeviceChanges::scope_current(const SignalMaintenanceScope& scope) const {
  if (!scope) return true;
  const auto side = signal_.scope_signal(scope);
  return !side || !side->scope_current || side->scope_current();
}

Task<std::expected<void, zadazi::base::DynError>> DeviceChanges::commit(const SignalMaintenanceScope& scope) {
  if (!scope) co_return std::expected<void, zadazi::base::DynError>{};
  const auto side = signal_.scope_signal(scope);
  if (!side) co_return std::expected<void, zadazi::base::DynError>{};
  co_return co_await commit_signal_scope(*side);
}

Task<std::optional<SignalMaintenanceScope>> DeviceChanges::open_patch(std::string_view operation) {
  if (!signal_.owner_alive()) {
    platform::log::warn(kNotificationLog, "{}: client ownership unavailable", operation);
    co_return std::nullopt;
  }
  auto entered = co_await signal_.enter_signal_maintenance();
  if (!entered) {
    platform::log::warn(kNotificationLog, "{}: cannot enter Signal maintenance: {}", operation,
                        entered.error().message());
    co_return std::nullopt;
  }
  co_return std::optional<SignalMaintenanceScope>(std::move(*entered));
}

Task<void> DeviceChanges::patch_device_add(const Jid& user, const Jid& device, std::optional<std::uint32_t> key_index,
                                           std::optional<std::vector<std::uint8_t>> signed_key_index_list) {
  const bool hosted = zadazi::pairing::is_hosted_device(device);
  auto opened = co_await open_patch("patch_device_add");
  if (!opened) co_return;
  const SignalMaintenanceScope scope = std::move(*opened);
  auto lease = co_await registry_->topology().acquire_lease();
  const std::string user_text(user.user.view());
  auto loaded = co_await registry_->load_user_device_record_leased(user_text, lease);
  if (!loaded || !signed_key_index_list) co_return;  // a notification never creates a list
  auto identity = co_await signal_.primary_identity(user.to_non_ad());
  if (!identity || !*identity) co_return;
  auto list = zadazi::pairing::verify_key_index_list(*signed_key_index_list, **identity);
  if (!list) {
    platform::log::warn(kNotificationLog, "patch_device_add: invalid key-index-list signature");
    co_return;
  }
  DeviceListRecord record = std::move(*loaded);
  const RegistryKeys keys = co_await registry_->keys_for_user(user_text);
  const bool raw_id_changed = record.raw_id && *record.raw_id != list->raw_id;
  for (const auto& d : record.devices) {
    if (d.device_id == 0 || (!raw_id_changed && list->accepts(d.key_index))) continue;
    if (auto cleaned = co_await cleanup_sender_key_device(*registry_, keys, d.device_id); !cleaned) {
      platform::log::warn(kNotificationLog, "patch_device_add: sender-key cleanup failed for {}: {}",
                          RedactedJid(user).to_string(), store::error_chain(cleaned.error()));
      co_return;
    }
  }
  if (raw_id_changed) {
    platform::log::info(kNotificationLog,
                        "raw_id mismatch for user {}: stored={}, received={}. Resetting companion devices.",
                        RedactedJid(user).to_string(), *record.raw_id, list->raw_id);
    if (!scope_current(scope)) {
      platform::log::warn(kNotificationLog, "patch_device_add: cannot persist session retirement: {}",
                          scope_moved_error().message());
      co_return;
    }
    co_await clear_companion_devices(user, keys, record);
    if (auto committed = co_await commit(scope); !committed) {
      platform::log::warn(kNotificationLog, "patch_device_add: cannot persist session retirement: {}",
                          committed.error().message());
      co_return;
    }
    std::erase_if(record.devices, [](const DeviceInfo& d) { return d.device_id != 0; });
  } else {
    std::erase_if(record.devices, [&](const DeviceInfo& d) { return d.device_id != 0 && !list->accepts(d.key_index); });
  }
  record.raw_id = list->raw_id;

  const std::uint16_t d = device.device;
  bool apply = false;
  if (key_index) {
    const bool listed =
        std::find(list->valid_indexes.begin(), list->valid_indexes.end(), *key_index) != list->valid_indexes.end();
    const bool known = std::any_of(record.devices.begin(), record.devices.end(),
                                   [&](const DeviceInfo& x) { return x.device_id == d && x.key_index == key_index; });
    apply = listed || (*key_index > list->current_index && known);
  }
  if (apply) {
    auto it = std::find_if(record.devices.begin(), record.devices.end(),
                           [&](const DeviceInfo& x) { return x.device_id == d; });
    if (it != record.devices.end()) {
      it->is_hosted = hosted;
    } else {
      record.devices.push_back({d, key_index, hosted});
    }
  }
  if (!has_device(record, 0)) record.devices.push_back({0, std::nullopt, false});
  if (!scope_current(scope)) {
    platform::log::warn(kNotificationLog, "patch_device_add: retired processing scope: {}",
                        scope_moved_error().message());
    co_return;
  }
  if (auto written = co_await registry_->store_device_record(std::move(record)); !written)
    platform::log::warn(kNotificationLog, "patch_device_add: failed to persist: {}", written.error().alternate());
}

Task<void> DeviceChanges::patch_device_remove(const Jid& user, std::uint32_t device) {
  if (device == 0) co_return;
  if (device > 65535) {
    warn_device_limit(device);
    co_return;
  }
  const auto d = static_cast<std::uint16_t>(device);
  auto opened = co_await open_patch("patch_device_remove");
  if (!opened) co_return;
  const SignalMaintenanceScope scope = std::move(*opened);
  auto lease = co_await registry_->topology().acquire_lease();
  const std::string user_text(user.user.view());
  auto loaded = co_await registry_->load_user_device_record_leased(user_text, lease);
  if (!loaded || !has_device(*loaded, d)) co_return;
  DeviceListRecord record = std::move(*loaded);
  std::erase_if(record.devices, [&](const DeviceInfo& x) { return x.device_id == d; });
  const RegistryKeys keys = co_await registry_->keys_for_user(user_text);
  if (auto cleaned = co_await cleanup_sender_key_device(*registry_, keys, d); !cleaned) {
    warn_remove_cleanup(user, d, cleaned.error());
    co_return;
  }
  // A list built from a braced list inside an await breaks g++ 12's coroutine frames.
  std::vector<std::uint16_t> gone;
  gone.push_back(d);
  co_await retire(keys, std::move(gone));
  if (auto committed = co_await commit(scope); !committed) {
    platform::log::warn(kNotificationLog, "patch_device_remove: cannot persist session retirement: {}",
                        committed.error().message());
    co_return;
  }
  if (auto written = co_await registry_->store_device_record(std::move(record)); !written)
    platform::log::warn(kNotificationLog, "patch_device_remove: failed to persist: {}", written.error().alternate());
}

Task<void> DeviceChanges::handle_identity_change(const Jid& user,
                                                 std::optional<std::pair<IdentityKey, IdentityKey>> keys) {
  if (user.device != 0) co_return;
  {
    const auto [own_pn, own_lid] = signal_.own_addresses();
    const auto own = [&](const std::optional<Jid>& o) { return o && o->user.view() == user.user.view(); };
    if (own(own_pn) || own(own_lid)) co_return;
  }
  platform::log::info(kRegistryLog, "Local identity change detected for {}: clearing device record",
                      RedactedJid(user).to_string());
  const std::string user_text(user.user.view());
  if (auto record = co_await registry_->load_user_device_record(user_text)) {
    // No maintenance scope here: the retirement is flushed at once, a failure only logged.
    const RegistryKeys keys = co_await registry_->keys_for_user(user_text);
    co_await clear_companion_devices(user, keys, *record);
    co_await signal_.flush_signal_cache_logged("delete_sessions_for_devices");
  }
  co_await registry_->invalidate_device_cache(user_text);
  if (takes_tc_token(user)) co_await signal_.reissue_tc_tokens(user);
  if (signal_.wants_identity_events()) {
    DeviceIdentityChangeEvent event{user, std::nullopt, std::nullopt, true};
    if (keys) {
      event.previous = keys->first;
      event.current = keys->second;
    }
    signal_.publish_identity_change(std::move(event));
  }
}

Task<bool> DeviceChanges::observe_primary_identity(const Jid& user, const IdentityKey& seen) {
  auto held = co_await signal_.primary_identity(user.to_non_ad());
  if (!held || !*held || **held == seen) co_return false;
  co_await handle_identity_change(user.to_non_ad(), std::pair{**held, seen});
  co_return true;
}

}  // namespace orvalis::devices
