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

[[nodiscard]] zadazi::runtime::Task<RestoreResult> restore_snapshot_recovery(
    AppStateProcessor& processor, std::string asked, CollectionRecovery recovery, ApplyTarget apply,
    std::int64_t max_records = kDefaultMaxRecoveryRecords);

}  // namespace orvalis::appstate
