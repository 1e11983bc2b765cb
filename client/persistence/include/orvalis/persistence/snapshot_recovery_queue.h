// The queue of app-state snapshot recoveries sent back by the primary device, and its single worker: payloads
// are applied one at a time in arrival order. When the queue had to refuse unrequested recoveries, the worker
// schedules plain syncs of the collections they may have carried once it has drained the queue.
#pragma once

#include <zadazi/appstate/patch_name.h>
#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zadazi/base/bytes.h"

namespace orvalis::persistence {

inline constexpr std::string_view kPdoLogTarget = "orvalis::pdo";

struct SnapshotRecovery {
  // The collection of the ask it answers; Unknown for an unrequested recovery.
  zadazi::appstate::WAPatchName collection = zadazi::appstate::WAPatchName::Unknown;
  zadazi::base::Bytes data;
  std::string request_id;   // of the response that carried it
  bool compressed = false;  // `data` is zlib-compressed
};

class SnapshotRecoveryHost {
 public:
  virtual ~SnapshotRecoveryHost() = default;
  // Applies one payload to its outstanding request, or discards it.
  [[nodiscard]] virtual zadazi::runtime::Task<void> answer_snapshot_recovery(SnapshotRecovery payload) = 0;
  virtual void spawn_app_state_task(zadazi::appstate::WAPatchName collection) = 0;
  // The worker was dropped before it found the queue empty (cancelled, or its answer failed): `left` is what
  // it left queued, already taken out. By default it is dropped.
  virtual void snapshot_worker_ended_early(std::vector<SnapshotRecovery> left);
};

class SnapshotRecoveryQueue {
 public:
  enum class Offer : std::uint8_t {
    StartWorker,  // no worker ran: the caller runs one with the payload as its first
    Queued,
    Refused,  // unrequested and no room: the worker will schedule plain syncs later
  };

  // An unrequested payload is refused while the queue holds `max_items` already, or its bytes with the
  // payload's would exceed `capacity_bytes`; never into an empty queue.
  explicit SnapshotRecoveryQueue(std::uint64_t capacity_bytes, std::size_t max_items = ~std::size_t{0})
      : capacity_bytes_(capacity_bytes), max_items_(max_items) {}

  // `payload` is moved from only when it is queued or handed back for a new worker.
  [[nodiscard]] Offer offer(SnapshotRecovery& payload, bool requested);

  [[nodiscard]] std::uint64_t queued_bytes() const;
  [[nodiscard]] std::size_t queued_count() const;
  [[nodiscard]] bool worker_running() const;
  // For a worker that ends before it drained the queue: takes every queued payload out and clears the
  // worker's mark in one step, so that the next payload starts a new worker and none is left to nobody.
  [[nodiscard]] std::vector<SnapshotRecovery> abandon_worker();

 private:
  friend zadazi::runtime::Task<void> run_snapshot_recovery_queue(std::shared_ptr<SnapshotRecoveryQueue>,
                                                                 std::shared_ptr<SnapshotRecoveryHost>,
                                                                 SnapshotRecovery);
  struct Item {
    SnapshotRecovery payload;
    std::uint64_t size = 0;
  };

  const std::uint64_t capacity_bytes_;
  const std::size_t max_items_;
  mutable std::mutex mutex_;  // never held across a suspension
  std::deque<Item> items_;
  std::uint64_t queued_bytes_ = 0;
  bool worker_running_ = false;
  bool refused_unrequested_ = false;
};

// The worker: applies `first`, then every queued payload; ends when it finds the queue empty.
[[nodiscard]] zadazi::runtime::Task<void> run_snapshot_recovery_queue(std::shared_ptr<SnapshotRecoveryQueue> queue,
                                                                      std::shared_ptr<SnapshotRecoveryHost> host,
                                                                      SnapshotRecovery first);

}  // namespace orvalis::persistence
