// The cleanup that follows an inbound commit: the durable pending rows of the committed occurrences are
// deleted, each only while it still holds the payload the commit saw, under the commit lock so that no
// commit interleaves. It runs as a task of its own; the committer learns the first failure (and withholds
// the acknowledgement) or that every row is gone, after which the occurrences leave the batch's retention.
#pragma once

#include <zadazi/runtime/oneshot.h>
#include <zadazi/runtime/runtime.h>
#include <zadazi/runtime/semaphore.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvalis/store/protocol_backend.h"

namespace orvalis::client {

inline constexpr std::uint64_t kPendingCleanupBound = 4194304;
inline constexpr std::string_view kPendingCleanupConflict = "pending occurrence cleanup revision conflict";

struct PendingCleanupEntry {
  store::PendingInboundKey key;
  store::PayloadFingerprint expected;  // the payload the commit saw
};

// Every entry in order; the first failure is kept (the rest still run): a changed row is the conflict
// text; a failed delete counts only when a read shows the row still there (the read's own failure counts
// too). With no failure `on_clean` runs (it drops the occurrences from the retention). The outcome goes to
// `outcome`, or is dropped when nobody listens.
[[nodiscard]] zadazi::runtime::Task<void> pending_occurrence_cleanup(
    std::shared_ptr<const store::ProtocolBackend> store, std::shared_ptr<zadazi::runtime::AsyncMutex> commit_lock,
    std::vector<PendingCleanupEntry> entries, std::function<void()> on_clean,
    zadazi::runtime::OneshotSender<std::optional<std::string>> outcome);

}  // namespace orvalis::client
