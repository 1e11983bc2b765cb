// The in-memory map between the phone-number and LID forms of users, in both directions, with the
// update lock that writers of learned pairings and the registry's key resolution share.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zadazi/runtime/semaphore.h"

namespace orvalis::devices {

enum class LearningSource : std::uint8_t {
  Usync = 0,
  PeerPnMessage = 1,
  PeerLidMessage = 2,
  RecipientLatestLid = 3,
  MigrationSyncLatest = 4,
  MigrationSyncOld = 5,
  BlocklistActive = 6,
  BlocklistInactive = 7,
  Pairing = 8,
  DeviceNotification = 9,
  Other = 10,
};
[[nodiscard]] std::string_view learning_source_name(LearningSource s) noexcept;
// An unknown stored name reads as Other.
[[nodiscard]] LearningSource learning_source_from_name(std::string_view name) noexcept;

struct LidPnEntry {
  std::shared_ptr<const std::string> lid;
  std::shared_ptr<const std::string> phone_number;
  std::int64_t created_at = 0;
  LearningSource learning_source = LearningSource::Other;
};

class LidPnCache {
 public:
  [[nodiscard]] std::optional<std::string> get_pn_for_lid(std::string_view lid) const;
  [[nodiscard]] std::optional<std::string> get_lid_for_pn(std::string_view pn) const;
  [[nodiscard]] std::optional<LidPnEntry> entry_by_lid(std::string_view lid) const;
  [[nodiscard]] std::optional<LidPnEntry> entry_by_pn(std::string_view pn) const;
  // Both directions; a pairing that replaces another forgets the old partner's reverse entry.
  void insert(const LidPnEntry& entry);
  [[nodiscard]] std::size_t size() const;

  // Held by writers of learned pairings so that key resolution never sees half of a batch.
  zadazi::runtime::AsyncMutex& update_lock() noexcept { return update_lock_; }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, LidPnEntry, TextHash, std::equal_to<>>;

  mutable std::shared_mutex lock_;
  Map by_lid_;
  Map by_pn_;
  zadazi::runtime::AsyncMutex update_lock_;
};

}  // namespace orvalis::devices
