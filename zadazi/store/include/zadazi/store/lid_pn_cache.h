// Which phone-number user and which LID user belong together, answered both ways. Each mapping is kept twice
// (under its LID and under its phone number) in typed caches that live in memory or in the outside cache
// store; around them: marks of the mappings known to be in the protocol store, a 24-bit contact hash of every
// cached user pointing to its LID, a change journal of counterpart changes, a capture of what was learned
// while the start-up warm-up runs, and a link to the device topology, told of every learned mapping.
//
// Lookups take no cache-level lock. Writers hold the mapping lock for their whole read-decide-write sequence;
// `put_mapping` asks for the guard as proof. The cache never fails its callers: store errors are warnings and
// count as absence.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "zadazi/runtime/semaphore.h"
#include "zadazi/store/address_map.h"
#include "zadazi/store/change_journal.h"
#include "zadazi/store/device_topology.h"
#include "zadazi/store/typed_cache.h"

namespace zadazi::store {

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

[[nodiscard]] std::string_view learning_source_name(LearningSource source) noexcept;
// Exact, case-sensitive.
[[nodiscard]] std::optional<LearningSource> learning_source_from_name(std::string_view name) noexcept;

struct LidPnEntry {
  SharedText lid;               // LID user part, no server or device
  SharedText phone_number;      // phone-number user part
  std::int64_t created_at = 0;  // Unix seconds; larger is newer
  LearningSource learning_source = LearningSource::Other;

  [[nodiscard]] static LidPnEntry make(std::string_view lid, std::string_view phone_number, std::int64_t created_at,
                                       LearningSource source) {
    return {share_text(lid), share_text(phone_number), created_at, source};
  }
  friend bool operator==(const LidPnEntry& a, const LidPnEntry& b) {
    return *a.lid == *b.lid && *a.phone_number == *b.phone_number && a.created_at == b.created_at &&
           a.learning_source == b.learning_source;
  }
};

template <>
struct RecordCodec<LidPnEntry> {
  static void encode(const LidPnEntry& entry, std::string& out);
  [[nodiscard]] static json::Result<LidPnEntry> decode(std::string_view text);
};

using SharedLidPnEntry = std::shared_ptr<const LidPnEntry>;

// The 24-bit hash that device notifications use to name a contact.
[[nodiscard]] std::uint32_t contact_hash(std::string_view user) noexcept;

struct LidPnCacheSettings {
  std::uint64_t capacity = ~std::uint64_t{0};
  std::optional<runtime::Duration> duration;  // time-to-idle in memory, time-to-live in the store
};

// Given only by the start-up warm-up, which replays the stored rows.
struct WarmupHints {
  std::optional<std::int64_t> pn_created_at;  // the phone-number side it found was written during the warm-up
  bool lid_current = false;                   // the LID side was written during the warm-up and is unchanged
};

struct CaptureIndex {
  std::unordered_map<std::string, SharedLidPnEntry, KeyedTextHash> by_lid;
  std::unordered_map<std::string, SharedLidPnEntry, KeyedTextHash> by_pn;
};

class LidPnCache {
 public:
  LidPnCache(runtime::Runtime& runtime, LidPnCacheSettings settings, std::shared_ptr<CacheStore> store = nullptr);
  LidPnCache(const LidPnCache&) = delete;
  LidPnCache& operator=(const LidPnCache&) = delete;

  [[nodiscard]] runtime::Task<runtime::MutexGuard> mapping_lock() { return mapping_lock_.lock(); }

  // The phone-number map's LID; when it has none, the pair the warm-up found linked by neither map.
  [[nodiscard]] runtime::Task<std::optional<std::string>> get_lid_for_pn(std::string phone_number);
  [[nodiscard]] runtime::Task<std::optional<std::string>> get_pn_for_lid(std::string lid);
  [[nodiscard]] runtime::Task<std::optional<LidPnEntry>> get_entry_by_lid(std::string lid);
  [[nodiscard]] runtime::Task<std::optional<LidPnEntry>> get_entry_by_pn(std::string phone_number);
  // The LID user a device notification's contact hash names.
  [[nodiscard]] runtime::Task<std::optional<std::string>> lid_for_contact_hash(std::uint32_t hash);

  [[nodiscard]] runtime::Task<bool> is_marked_persisted(std::string phone_number, std::string lid);
  [[nodiscard]] runtime::Task<void> mark_persisted(SharedText phone_number, SharedText lid);
  // Marked, and both maps agree with the pair.
  [[nodiscard]] runtime::Task<bool> has_persisted_mapping(std::string phone_number, std::string lid);

  // Applies a learned mapping; `guard` is the caller's hold of the mapping lock. A warm-up row (with hints)
  // is not journalled here: the warm-up records its rows in one batch (ChangeJournal::record_batch).
  [[nodiscard]] runtime::Task<void> put_mapping(LidPnEntry entry, std::optional<WarmupHints> hints,
                                                const runtime::MutexGuard& guard);

  // A stored pair that neither map links after the warm-up applied it; a later mapping of the phone number
  // replaces it.
  [[nodiscard]] runtime::Task<void> remember_unlinked_pair(SharedText phone_number, SharedText lid);
  // The unlinked pair's LID alone.
  [[nodiscard]] runtime::Task<std::optional<std::string>> unlinked_lid_for_pn(std::string phone_number);

  // Closes the capture for good and hands over what it holds (none when nothing was captured).
  [[nodiscard]] std::optional<CaptureIndex> take_capture();

  // Set once, when the client has both; later calls are ignored.
  void set_topology_link(std::shared_ptr<DeviceTopology> topology);

  [[nodiscard]] const std::shared_ptr<ChangeJournal>& journal() const noexcept { return journal_; }
  // Removes expired entries of both maps, the marks and the contact hashes (nothing in store mode).
  [[nodiscard]] runtime::Task<void> run_maintenance();
  [[nodiscard]] bool is_store() const noexcept { return by_lid_.is_store(); }

 private:
  using EntryCache = TypedCache<std::string, LidPnEntry>;

  void capture(const SharedLidPnEntry& entry, bool lid_side);
  [[nodiscard]] std::shared_ptr<DeviceTopology> topology() const;
  [[nodiscard]] runtime::Task<void> drop_mark_if_names(const std::string& phone_number, const std::string& lid);

  PortableCache<std::string, SharedText> persisted_marks_;
  EntryCache by_lid_;
  EntryCache by_pn_;
  PortableCache<std::uint32_t, SharedText> contact_hashes_;
  PortableCache<std::string, SharedText> unlinked_pn_to_lid_;
  runtime::AsyncMutex mapping_lock_;

  std::mutex capture_mutex_;
  std::optional<CaptureIndex> capture_;
  std::atomic<bool> capture_closed_{false};

  std::shared_ptr<ChangeJournal> journal_;

  mutable std::mutex link_mutex_;
  std::shared_ptr<DeviceTopology> topology_link_;
};

inline constexpr std::string_view kLidSideNamespace = "lid_pn_by_lid";
inline constexpr std::string_view kPnSideNamespace = "lid_pn_by_pn";

}  // namespace zadazi::store
