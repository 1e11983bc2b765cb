#include "orvalis/devices/lid_pn_cache.h"

#include <array>

namespace orvalis::devices {

namespace {
constexpr std::array<std::string_view, 11> kSourceNames = {"usync",
                                                           "peer_pn_message",
                                                           "peer_lid_message",
                                                           "recipient_latest_lid",
                                                           "migration_sync_latest",
                                                           "migration_sync_old",
                                                           "blocklist_active",
                                                           "blocklist_inactive",
                                                           "pairing",
                                                           "device_notification",
                                                           "other"};
}  // namespace

std::string_view learning_source_name(LearningSource s) noexcept {
  const auto i = static_cast<std::size_t>(s);
  return i < kSourceNames.size() ? kSourceNames[i] : "other";
}

LearningSource learning_source_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kSourceNames.size(); ++i)
    if (kSourceNames[i] == name) return static_cast<LearningSource>(i);
  return LearningSource::Other;
}

std::optional<std::string> LidPnCache::get_pn_for_lid(std::string_view lid) const {
  std::shared_lock lock(lock_);
  auto it = by_lid_.find(lid);
  if (it == by_lid_.end()) return std::nullopt;
  return *it->second.phone_number;
}

std::optional<std::string> LidPnCache::get_lid_for_pn(std::string_view pn) const {
  std::shared_lock lock(lock_);
  auto it = by_pn_.find(pn);
  if (it == by_pn_.end()) return std::nullopt;
  return *it->second.lid;
}

std::optional<LidPnEntry> LidPnCache::entry_by_lid(std::string_view lid) const {
  std::shared_lock lock(lock_);
  auto it = by_lid_.find(lid);
  return it == by_lid_.end() ? std::nullopt : std::optional<LidPnEntry>(it->second);
}

std::optional<LidPnEntry> LidPnCache::entry_by_pn(std::string_view pn) const {
  std::shared_lock lock(lock_);
  auto it = by_pn_.find(pn);
  return it == by_pn_.end() ? std::nullopt : std::optional<LidPnEntry>(it->second);
}

void LidPnCache::insert(const LidPnEntry& entry) {
  std::unique_lock lock(lock_);
  if (auto old = by_lid_.find(*entry.lid); old != by_lid_.end() && *old->second.phone_number != *entry.phone_number)
    by_pn_.erase(*old->second.phone_number);
  if (auto old = by_pn_.find(*entry.phone_number); old != by_pn_.end() && *old->second.lid != *entry.lid)
    by_lid_.erase(*old->second.lid);
  by_lid_.insert_or_assign(*entry.lid, entry);
  by_pn_.insert_or_assign(*entry.phone_number, entry);
}

std::size_t LidPnCache::size() const {
  std::shared_lock lock(lock_);
  return by_lid_.size();
}

}  // namespace orvalis::devices
