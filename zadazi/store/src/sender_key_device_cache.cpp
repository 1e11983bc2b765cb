#include "zadazi/store/sender_key_device_cache.h"

#include <algorithm>
#include <map>
#include <utility>

#include "platform/log/log.h"

namespace zadazi::store {
namespace {

constexpr std::string_view kTarget = "zadazi::store::sender_key_device_cache";

}  // namespace

SharedDeviceMap SenderKeyDeviceMap::from_rows(std::span<const SenderKeyDeviceRow> rows) {
  std::map<std::string, std::map<std::uint16_t, bool>> parsed;
  for (const auto& row : rows) {
    auto jid = binary::parse_jid(row.device_jid);
    if (!jid) {
      // The text may hold a phone number: logged redacted.
      std::string shown;
      binary::append_redacted_address_text(shown, row.device_jid);
      platform::log::warn(kTarget, "Skipping malformed device JID '{}': {}", shown, jid.error().message());
      continue;
    }
    auto [it, fresh] = parsed[std::string(jid->user.view())].try_emplace(jid->device, row.has_key);
    if (!fresh && !row.has_key) it->second = false;  // a row without the key wins
  }
  auto out = std::make_shared<SenderKeyDeviceMap>();
  for (auto& [user, devices] : parsed) {
    const std::string& text = out->texts_.emplace_back(user);
    auto& list = out->users_[std::string_view(text)];
    for (const auto& [device, has] : devices) list.emplace_back(device, has);
  }
  return out;
}

const std::deque<SenderKeyDeviceMap::Entry>* SenderKeyDeviceMap::devices_of(std::string_view user) const {
  auto it = users_.find(user);
  return it == users_.end() ? nullptr : &it->second;
}

bool SenderKeyDeviceMap::has_key(std::string_view user, std::uint16_t device) const {
  const auto* list = devices_of(user);
  if (list == nullptr || list->empty() || list->front().device != 0 || !list->front().has_key.load()) return false;
  for (const auto& e : *list) {
    if (e.device == device) return e.has_key.load();
  }
  return false;
}

bool SenderKeyDeviceMap::lists(std::string_view user, std::uint16_t device) const {
  const auto* list = devices_of(user);
  return list != nullptr && std::any_of(list->begin(), list->end(), [&](const Entry& e) { return e.device == device; });
}

void SenderKeyDeviceMap::mark_without_key(std::span<const binary::Jid> devices,
                                          std::span<const std::string_view> skip_users) const {
  bool changed = false;
  for (const auto& jid : devices) {
    const std::string_view user = jid.user.view();
    if (std::find(skip_users.begin(), skip_users.end(), user) != skip_users.end()) continue;
    const auto* list = devices_of(user);
    if (list == nullptr) continue;
    for (const auto& e : *list) {
      if (e.device != jid.device) continue;
      if (e.has_key.exchange(false)) changed = true;
      break;
    }
  }
  if (changed) change_count_.fetch_add(1);
}

SharedDeviceMap SenderKeyDeviceCache::load_group(std::string_view group, SenderKeyRowsResult rows) {
  if (!rows) {
    platform::log::warn(kTarget, "Failed to read sender key devices for {}: {}", group, rows.error());
    return SenderKeyDeviceMap::from_rows({});
  }
  return SenderKeyDeviceMap::from_rows(*rows);
}

runtime::Task<void> SenderKeyDeviceCache::invalidate_device(std::string_view user, std::uint16_t device) {
  const std::string u(user);
  auto entries = co_await cache_.entries();
  for (const auto& [group, map] : entries) {
    if (map->lists(u, device)) co_await cache_.invalidate(group);
  }
}

runtime::Task<void> SenderKeyDeviceCache::mark_without_key(const std::string& group,
                                                           std::span<const binary::Jid> devices,
                                                           std::optional<std::string_view> own_pn_user,
                                                           std::optional<std::string_view> own_lid_user) {
  std::vector<binary::Jid> list(devices.begin(), devices.end());
  std::vector<std::string> own;
  if (own_pn_user) own.emplace_back(*own_pn_user);
  if (own_lid_user) own.emplace_back(*own_lid_user);
  auto map = co_await cache_.get(group);
  if (!map) co_return;
  std::vector<std::string_view> skip(own.begin(), own.end());
  (*map)->mark_without_key(list, skip);
}

}  // namespace zadazi::store
