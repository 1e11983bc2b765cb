// Inbound durability: while the client drains the server's offline backlog, decrypted messages and the
// Signal state they advanced wait in the receive path's commit batch, their receipts withheld, so that a
// crash loses nothing whose ratchet already moved on. This header holds what the connection lifecycle does
// with that batch: the drain commit (every processing permit held, so no handler touches the batch or the
// Signal cache meanwhile), its bounded form for reconnect and disconnect, and the teardown's settle.
//
// The batch and the Signal cache belong to the receive path; it installs them behind InboundDurability
// (install_inbound_durability). A client without one has nothing uncommitted: commits report durable.
#pragma once

#include <zadazi/runtime/runtime.h>
#include <zadazi/runtime/semaphore.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvalis/core/connect_failure.h"

namespace orvalis::persistence {
class FlushScope;
}
namespace zadazi::stanza {
struct MessageInfo;
}

namespace orvalis::client {

class Client;

struct ProcessingGate;

inline constexpr std::chrono::seconds kPermitWarnInterval{10};
inline constexpr std::chrono::seconds kReconnectDrainLimit{2};
inline constexpr std::chrono::seconds kDisconnectDrainLimit{5};
inline constexpr std::chrono::seconds kTeardownSettleLimit{5};

// The entries taken out of the batch, opaque to the lifecycle.
struct TakenEntries {
  std::shared_ptr<void> entries;
  std::size_t count = 0;
  bool drain_mode = false;  // the batch was in drain mode when they were taken
};

// What the lifecycle needs of the receive path's commit batch, Signal cache and withheld receipts. Every
// call but the commit and the Signal cache's flush and reset is short and takes only the batch's own lock.
class InboundDurability {
 public:
  virtual ~InboundDurability() = default;

  // The batch's entry counter (a guard of late commits).
  [[nodiscard]] virtual std::uint64_t batch_counter() const = 0;
  // Takes the uncommitted entries out, noting whether the batch is in drain mode.
  [[nodiscard]] virtual TakenEntries take_uncommitted() = 0;
  // For the teardown settle: epoch raised, drain mode and the pending commit cleared, entries taken.
  [[nodiscard]] virtual TakenEntries take_for_settle() = 0;
  [[nodiscard]] virtual bool has_uncommitted() const = 0;
  // Writes the rows and the Signal state they produced in one durable step; true when durable.
  [[nodiscard]] virtual zadazi::runtime::Task<bool> commit(TakenEntries taken) = 0;

  // Drain mode and the live transition.
  virtual void leave_drain_mode() = 0;  // drain and deferred flags cleared, waiters woken
  [[nodiscard]] virtual bool deferred_transition_pending() const = 0;
  // The receive path's half of the switch to live mode (drain_transition.h has the client's): the deferred
  // and drain flags cleared, the drain retention marked live and emptied.
  virtual void complete_drain_to_live_transition() = 0;
  // A failed end-of-drain commit: the deferred flag set (the client then starts its retry).
  virtual void defer_live_transition() = 0;
  // Drops what was not committed and switches to live mode.
  virtual void force_drain_exit() = 0;
  // Drops the uncommitted entries, cancels a pending commit, switches to live mode; true when any were dropped.
  [[nodiscard]] virtual bool reset_for_connect() = 0;
  // No further drain work starts (Client disconnect).
  virtual void close_shutdown() = 0;

  // The Signal cache.
  [[nodiscard]] virtual std::uint64_t signal_epoch() const = 0;
  [[nodiscard]] virtual zadazi::runtime::Task<std::expected<void, std::string>> flush_signal_cache() = 0;
  [[nodiscard]] virtual zadazi::runtime::Task<void> reset_signal_cache() = 0;
  // Under the cache's lock: the capacity trims, when no entry is dirty.
  virtual void trim_signal_cache_if_clean() = 0;

  // Receipts withheld until the drained messages were durable. While it withholds them, a backlog
  // message's envelope is kept (true); otherwise it is left to the receipt queue (false).
  [[nodiscard]] virtual bool buffer_offline_receipt(std::shared_ptr<const zadazi::stanza::MessageInfo> info) {
    (void)info;
    return false;
  }
  virtual void flush_buffered_offline_receipts() = 0;
  virtual void drop_buffered_offline_receipts() = 0;
};

void install_inbound_durability(Client& client, std::shared_ptr<InboundDurability> durability);
[[nodiscard]] std::shared_ptr<InboundDurability> inbound_durability(const Client& client);
// The scope that outstanding durable writes run in; disconnect waits for it (reconnect for the old one).
[[nodiscard]] std::shared_ptr<persistence::FlushScope> client_flush_scope(const Client& client);

struct EndDrainGuards {
  std::optional<std::uint64_t> batch_count;
  std::optional<std::uint64_t> signal_epoch;
  bool end_of_drain = false;

  [[nodiscard]] static EndDrainGuards ending_drain() noexcept {
    EndDrainGuards g;
    g.end_of_drain = true;
    return g;
  }
};

// One taken permit of a processing gate; it keeps its gate alive, and dropping it gives the permit back.
struct ProcessingPermit {
  std::shared_ptr<zadazi::runtime::AsyncSemaphore> gate;
  zadazi::runtime::SemaphorePermit permit;  // after the gate: given back before the gate can go
};

// How often a permit wait warns: once per call, or each time another 10 s pass (the drain commit's).
enum class PermitWarning : std::uint8_t { Once, EveryInterval };

// One permit of `gate`: at once when one is free, else after waiting; a wait that lasts 10 s is warned about
// (target orvalis::client::node_io) with `drain_active`, so that a stalled drain flush can be told from a
// stalled stanza worker. None when the gate was closed meanwhile.
[[nodiscard]] zadazi::runtime::Task<std::optional<ProcessingPermit>> acquire_processing_permit_timed(
    Client& client, const ProcessingGate& gate, bool drain_active, PermitWarning warning = PermitWarning::Once);

// Every permit of the gate that is current when it completes, each taken with the timed acquisition; while a
// drain waits for some permits, other tasks can take the rest, so it ends only when all in-flight work has
// given its permits back. A gate replaced meanwhile gets its permits back and the drain starts again on the
// new one. One drain at a time, under the client's drain lock, which is let go before it returns.
[[nodiscard]] zadazi::runtime::Task<std::vector<ProcessingPermit>> drain_processing_gate(
    Client& client, bool drain_active, PermitWarning warning = PermitWarning::Once);

// Quiesces message processing (every permit of the current gate, restarting when the gate is replaced),
// then commits the batch or flushes the Signal cache; true when durable.
[[nodiscard]] zadazi::runtime::Task<bool> end_drain(std::shared_ptr<Client> client, EndDrainGuards guards = {});

// end_drain without guards, bounded: Completed (durable), Failed, or TimedOut (entries left for the settle).
[[nodiscard]] zadazi::runtime::Task<ShutdownStepOutcome> commit_drain_batch_on_teardown(std::shared_ptr<Client> client,
                                                                                        std::chrono::nanoseconds limit);

// The teardown's settle of the inbound drain (bounded by 5 s): commits what was drained or drops the Signal
// state that belongs to it, then flushes the cache and releases the withheld receipts.
[[nodiscard]] zadazi::runtime::Task<ShutdownStepOutcome> settle_inbound_drain(std::shared_ptr<Client> client);

// The per-connection inbound state back to that of a fresh connection, under the offline-sync finish lock:
// an unfinished backlog reported, the done flag and the withheld receipts cleared, the batch reset (late
// uncommitted entries dropped with the Signal state), the resume slot disarmed; a teardown also resets the
// backlog's progress. False when entries had to be dropped.
enum class InboundResetSite : std::uint8_t { Connect, Teardown };
[[nodiscard]] zadazi::runtime::Task<bool> reset_inbound_state(Client& client, std::uint64_t ended_generation,
                                                              InboundResetSite site);

}  // namespace orvalis::client
