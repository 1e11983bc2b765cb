// Restoring a collection the primary device sent back: refused for the block list, an unknown collection,
// too many records or a stale version; otherwise checked, its records decoded with the collection's keys,
// its LT-hash verified against the records, and then it replaces the stored collection and every record is
// applied as a mutation. The caller holds the collection's writer reservation.
#pragma once

#include <zadazi/appstate/recovery.h>
#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvalis/appstate/apply.h"
#include "orvalis/appstate/processor.h"
#include "orvalis/appstate/writer_registry.h"

namespace orvalis::appstate {

inline constexpr std::int64_t kDefaultMaxRecoveryRecords = 2000;

struct CollectionRecovery {
  std::optional<std::string> collection;
  std::optional<std::uint64_t> version;
  std::optional<std::string> lthash;
  std::vector<zadazi::appstate::RecoveryRecord> records;
};

struct RestoreResult {
  enum class Kind : std::uint8_t { Restored, Refused, Discarded, Failed };
  Kind kind = Kind::Failed;
  std::string text;  // the log line
};

inline constexpr std::chrono::seconds kRestoreKeyWait{10};
// "snapshot_recovery_max_mutations_count_allowed".
inline constexpr std::int32_t kMaxRecoveryRecordsProp = 18786;

// What the client gives a restore of the primary's answer.
class RestoreSide {
 public:
  virtual ~RestoreSide() = default;
  // False when the account keeps the authoritative app state or the policy cannot be read.
  [[nodiscard]] virtual bool companion_policy() const = 0;
  [[nodiscard]] virtual zadazi::runtime::Task<std::int64_t> max_records() = 0;
  [[nodiscard]] virtual std::uint64_t generation() const = 0;
  [[nodiscard]] virtual zadazi::runtime::Task<bool> request_keys_and_wait(std::vector<std::string> key_ids,
                                                                          zadazi::runtime::Duration timeout) = 0;
  // A normal sync of the collection in place of a restore that cannot be done safely.
  virtual void resync_collection(zadazi::appstate::WAPatchName collection) = 0;
};

// The checks, decoding and replacement themselves; `side` (when given) is asked whether the connection
// the restore was prepared on is still current before anything is replaced.
[[nodiscard]] zadazi::runtime::Task<RestoreResult> restore_snapshot_recovery(
    AppStateProcessor& processor, std::string asked, CollectionRecovery recovery, ApplyTarget apply,
    std::int64_t max_records = kDefaultMaxRecoveryRecords, RestoreSide* side = nullptr,
    std::optional<std::uint64_t> generation = std::nullopt);

// The whole restore: the policy, the refusals and the freshness check, the key wait, then the collection's
// writer reservation (a PatchSend writer, at most 450 seconds) held for the checks and the replacement.
[[nodiscard]] zadazi::runtime::Task<RestoreResult> restore_peer_snapshot(AppStateProcessor& processor,
                                                                         CollectionWriterRegistry& writers,
                                                                         RestoreSide& side, std::string asked,
                                                                         CollectionRecovery recovery,
                                                                         ApplyTarget apply);

}  // namespace orvalis::appstate
