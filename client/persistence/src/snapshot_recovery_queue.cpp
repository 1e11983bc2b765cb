#include "orvalis/persistence/snapshot_recovery_queue.h"

#include <platform/log/log.h>

#include <array>
#include <utility>

namespace orvalis::persistence {

using zadazi::appstate::WAPatchName;

SnapshotRecoveryQueue::Offer SnapshotRecoveryQueue::offer(SnapshotRecovery& payload, bool requested) {
  std::lock_guard lock(mutex_);
  if (!worker_running_) {
    worker_running_ = true;
    return Offer::StartWorker;
  }
  const std::uint64_t size = payload.data.size();
  // A requested recovery is always taken: refusing it would leave its request unanswered. The first one
  // queued is always taken too: the wire limit has bounded its size already.
  const bool full =
      items_.size() >= max_items_ || queued_bytes_ > capacity_bytes_ || size > capacity_bytes_ - queued_bytes_;
  if (!requested && !items_.empty() && full) {
    refused_unrequested_ = true;
    return Offer::Refused;
  }
  queued_bytes_ += size;
  items_.push_back(Item{std::move(payload), size});
  return Offer::Queued;
}

std::uint64_t SnapshotRecoveryQueue::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return queued_bytes_;
}

std::size_t SnapshotRecoveryQueue::queued_count() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

bool SnapshotRecoveryQueue::worker_running() const {
  std::lock_guard lock(mutex_);
  return worker_running_;
}

std::vector<SnapshotRecovery> SnapshotRecoveryQueue::abandon_worker() {
  std::vector<SnapshotRecovery> left;
  std::lock_guard lock(mutex_);
  left.reserve(items_.size());
  for (auto& item : items_) left.push_back(std::move(item.payload));
  items_.clear();
  queued_bytes_ = 0;
  worker_running_ = false;
  refused_unrequested_ = false;  // the host's early end resyncs what a refusal may have lost
  return left;
}

void SnapshotRecoveryHost::snapshot_worker_ended_early(std::vector<SnapshotRecovery> left) {
  platform::log::debug(kPdoLogTarget, "Snapshot recovery worker ended early; dropped {} queued replies", left.size());
}

namespace {

// Hands the queue back when the worker's frame unwinds before the worker found the queue empty.
struct EarlyEnd {
  EarlyEnd(SnapshotRecoveryQueue& q, SnapshotRecoveryHost& h) : queue(q), host(h) {}
  SnapshotRecoveryQueue& queue;
  SnapshotRecoveryHost& host;
  bool drained = false;
  EarlyEnd(const EarlyEnd&) = delete;
  EarlyEnd& operator=(const EarlyEnd&) = delete;
  ~EarlyEnd() {
    if (!drained) host.snapshot_worker_ended_early(queue.abandon_worker());
  }
};

}  // namespace

zadazi::runtime::Task<void> run_snapshot_recovery_queue(std::shared_ptr<SnapshotRecoveryQueue> queue,
                                                        std::shared_ptr<SnapshotRecoveryHost> host,
                                                        SnapshotRecovery first) {
  SnapshotRecovery current = std::move(first);
  bool refused = false;
  EarlyEnd early{*queue, *host};
  while (true) {
    co_await host->answer_snapshot_recovery(std::move(current));
    std::lock_guard lock(queue->mutex_);
    if (queue->items_.empty()) {
      // Cleared together with finding the queue empty: a payload offered after this starts a new worker.
      refused = std::exchange(queue->refused_unrequested_, false);
      queue->worker_running_ = false;
      early.drained = true;
      break;
    }
    current = std::move(queue->items_.front().payload);
    queue->queued_bytes_ -= queue->items_.front().size;
    queue->items_.pop_front();
  }
  if (!refused) co_return;
  platform::log::info(kPdoLogTarget, "Unrequested snapshot recoveries were refused while the queue was full");
  constexpr std::array kResynced{WAPatchName::RegularLow, WAPatchName::RegularHigh, WAPatchName::Regular,
                                 WAPatchName::CriticalUnblockLow};
  for (const WAPatchName name : kResynced) {
    platform::log::info(kPdoLogTarget, "Scheduling a sync of {}: a recovery for it may have been dropped unapplied",
                        *zadazi::appstate::collection_name(name));
    host->spawn_app_state_task(name);
  }
}

}  // namespace orvalis::persistence
