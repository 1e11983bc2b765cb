// The drain commit and the teardown's settle. Holding every permit of the processing gate is what makes a
// commit atomic with respect to message handling; a replaced gate (teardown installs a fresh one) is
// noticed by its id and the acquisition starts again on the new one.
#include <platform/log/log.h>

#include "internal/client_impl.h"
#include "orvalis/client/drain_transition.h"
#include "orvalis/client/inbound_durability.h"
#include "zadazi/runtime/timeout.h"

namespace orvalis::client {

namespace {

constexpr std::string_view kCommitLog = "orvalis::message::commit_batch";
constexpr std::string_view kNodeIoLog = "orvalis::client::node_io";
using zadazi::runtime::AsyncSemaphore;
using zadazi::runtime::SemaphorePermit;
using zadazi::runtime::Task;

// One permit acquired on its own task, so that the waiter can warn every 10 s without leaving the queue.
// A waiter that gives up (its frame destroyed) marks the slot abandoned; a permit granted afterwards is
// handed straight back.
struct PermitSlot {
  std::shared_ptr<AsyncSemaphore> semaphore;
  std::mutex mutex;
  std::optional<SemaphorePermit> permit;
  bool done = false;
  bool abandoned = false;
  zadazi::runtime::Event ready;
};

Task<void> acquire_into(std::shared_ptr<PermitSlot> slot) {
  auto permit = co_await slot->semaphore->acquire(1);
  {
    std::lock_guard lock(slot->mutex);
    slot->done = true;
    if (!slot->abandoned) slot->permit = std::move(permit);
  }
  slot->ready.notify_all();
}

struct AbandonOnExit {
  std::shared_ptr<PermitSlot> slot;
  ~AbandonOnExit() {
    std::optional<SemaphorePermit> dropped;
    std::lock_guard lock(slot->mutex);
    slot->abandoned = true;
    dropped = std::move(slot->permit);
    slot->permit.reset();
  }
};

}  // namespace

Task<std::optional<ProcessingPermit>> acquire_processing_permit_timed(Client& client, const ProcessingGate& gate,
                                                                      bool drain_active, PermitWarning warning) {
  if (auto quick = gate.semaphore->try_acquire(1)) co_return ProcessingPermit{gate.semaphore, std::move(*quick)};
  auto slot = std::make_shared<PermitSlot>();
  slot->semaphore = gate.semaphore;
  AbandonOnExit guard{slot};
  auto listener = slot->ready.listen();
  client.runtime()->spawn_detached(acquire_into(slot));
  bool warned = false;
  for (;;) {
    {
      std::lock_guard lock(slot->mutex);
      if (slot->done) break;
    }
    if (warned && warning == PermitWarning::Once) {
      co_await listener.wait();
      continue;
    }
    auto waited = co_await zadazi::runtime::runtime_timeout(*client.runtime(), kPermitWarnInterval, listener.wait());
    if (!waited) {
      warned = true;
      platform::log::warn(kNodeIoLog,
                          "Message-processing permit not acquired after {}s (drain_active={}); a stanza worker or "
                          "drain flush may be stalled",
                          kPermitWarnInterval.count(), drain_active);
    }
  }
  std::lock_guard lock(slot->mutex);
  if (!slot->permit) co_return std::nullopt;
  ProcessingPermit taken{gate.semaphore, std::move(*slot->permit)};
  slot->permit.reset();
  co_return taken;
}

// The gate is replaced by the mode switches; the permits of a replaced gate stop nothing, so they go back and
// the drain starts again on the new gate. A closed gate is a replaced one that is about to be noticed.
Task<std::vector<ProcessingPermit>> drain_processing_gate(Client& client, bool drain_active, PermitWarning warning) {
  auto drain_lock = co_await client.impl().drain_quiesce_lock.lock();
  for (;;) {
    const ProcessingGate gate = client.processing_gate();
    std::vector<ProcessingPermit> held;
    const std::size_t total = gate.semaphore->total();
    held.reserve(total);
    while (held.size() < total) {
      auto permit = co_await acquire_processing_permit_timed(client, gate, drain_active, warning);
      if (!permit) break;
      held.push_back(std::move(*permit));
    }
    if (held.size() == total && client.processing_gate().gate_id == gate.gate_id) co_return held;
  }
}

void install_inbound_durability(Client& client, std::shared_ptr<InboundDurability> durability) {
  std::lock_guard lock(client.impl().durability_mutex);
  client.impl().durability = std::move(durability);
}

std::shared_ptr<InboundDurability> inbound_durability(const Client& client) {
  std::lock_guard lock(client.impl().durability_mutex);
  return client.impl().durability;
}

std::shared_ptr<persistence::FlushScope> client_flush_scope(const Client& client) {
  std::lock_guard lock(client.impl().durability_mutex);
  return client.impl().flush_scope;
}

Task<bool> end_drain(std::shared_ptr<Client> client, EndDrainGuards guards) {
  auto durability = inbound_durability(*client);
  if (!durability) co_return true;  // nothing is ever held back
  // Only a hint for the warning: the batch's flag is read again when the entries are taken.
  auto permits = co_await drain_processing_gate(*client, durability->has_uncommitted(), PermitWarning::EveryInterval);
  if ((guards.signal_epoch && durability->signal_epoch() != *guards.signal_epoch) ||
      (guards.batch_count && durability->batch_counter() != *guards.batch_count))
    co_return true;  // a newer reset or commit already dealt with the batch
  const std::uint64_t epoch = durability->signal_epoch();
  TakenEntries taken = durability->take_uncommitted();
  const bool drain_mode = taken.drain_mode;
  bool durable = false;
  if (taken.count > 0) {
    durable = co_await durability->commit(std::move(taken));
  } else if (auto flushed = co_await durability->flush_signal_cache(); !flushed) {
    platform::log::error(kCommitLog,
                         "Failed to flush signal cache (commit_batch): {}; holding buffered receipts for redelivery",
                         flushed.error());
  } else {
    durable = true;
  }
  if (guards.signal_epoch && durability->signal_epoch() != epoch) co_return durable;
  if (durable) {
    if (!guards.end_of_drain && drain_mode && durability->deferred_transition_pending()) {
      complete_drain_to_live_transition(*client);  // sends the held-back receipts too
    } else {
      durability->flush_buffered_offline_receipts();
      if (guards.end_of_drain) durability->leave_drain_mode();
    }
  } else if (guards.end_of_drain && drain_mode) {
    durability->defer_live_transition();
    spawn_drain_retry(*client);
    platform::log::warn(kCommitLog,
                        "End-of-drain commit failed; staying in drain mode until a durable flush completes the live "
                        "transition");
  }
  co_return durable;
}

Task<ShutdownStepOutcome> commit_drain_batch_on_teardown(std::shared_ptr<Client> client,
                                                         std::chrono::nanoseconds limit) {
  auto runtime = client->runtime();
  auto result = co_await zadazi::runtime::runtime_timeout(*runtime, limit, end_drain(std::move(client)));
  if (!result) {
    platform::log::warn(kCommitLog,
                        "Timed out committing the inbound drain batch during teardown; leaving entries for redelivery");
    co_return ShutdownStepOutcome::TimedOut;
  }
  co_return *result ? ShutdownStepOutcome::Completed : ShutdownStepOutcome::Failed;
}

namespace {

Task<ShutdownStepOutcome> settle(std::shared_ptr<Client> client, std::shared_ptr<InboundDurability> durability) {
  // Kept with its permit: a permit does not keep its semaphore alive once the gate is replaced.
  const ProcessingGate gate = client->processing_gate();
  auto permit = co_await gate.semaphore->acquire(1);
  TakenEntries taken = durability->take_for_settle();
  if (taken.count > 0) {
    const bool durable = co_await durability->commit(std::move(taken));
    if (!durable || durability->has_uncommitted()) {
      platform::log::warn(kCommitLog,
                          "cleanup_connection_state: dropping unflushed Signal state for uncommitted drain entries; "
                          "the server redelivers them");
      co_await durability->reset_signal_cache();
      co_return ShutdownStepOutcome::Failed;
    }
  }
  if (auto flushed = co_await durability->flush_signal_cache(); !flushed) {
    platform::log::error(kCommitLog,
                         "cleanup_connection_state: signal cache flush failed, keeping cache to avoid dropping Signal "
                         "state: {}",
                         flushed.error());
    co_return ShutdownStepOutcome::Failed;
  }
  durability->flush_buffered_offline_receipts();
  durability->trim_signal_cache_if_clean();
  co_return ShutdownStepOutcome::Completed;
}

}  // namespace

Task<ShutdownStepOutcome> settle_inbound_drain(std::shared_ptr<Client> client) {
  auto durability = inbound_durability(*client);
  if (!durability) co_return ShutdownStepOutcome::Completed;
  auto settle_lock = co_await client->impl().drain_settle_lock.lock();
  auto runtime = client->runtime();
  auto result =
      co_await zadazi::runtime::runtime_timeout(*runtime, kTeardownSettleLimit, settle(std::move(client), durability));
  if (result) co_return *result;
  platform::log::warn(kCommitLog,
                      "Timed out settling the inbound drain during teardown; dropping the dirty Signal cache so no "
                      "rowless ratchet advance can persist");
  co_await durability->reset_signal_cache();
  co_return ShutdownStepOutcome::TimedOut;
}

}  // namespace orvalis::client
