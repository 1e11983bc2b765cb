#include "internal/snapshot_drainer_end.h"

#include <orvalis/persistence/persistence_manager.h>
#include <orvalis/persistence/snapshot_recovery_queue.h>
#include <platform/log/log.h>

#include <array>

#include "orvalis/client/client.h"
#include "orvalis/client/routing_state.h"

namespace orvalis::client {

using zadazi::appstate::WAPatchName;

void end_snapshot_recovery_drainer(SnapshotDrainerState& state, persistence::SnapshotRecoveryHost& host,
                                   bool tearing_down) {
  const std::size_t dropped = state.drop_queued_replies();
  if (tearing_down) return;
  platform::log::warn(persistence::kPdoLogTarget,
                      "The unrequested snapshot recovery drainer ended early; dropped {} queued replies", dropped);
  constexpr std::array kResynced{WAPatchName::RegularLow, WAPatchName::RegularHigh, WAPatchName::Regular,
                                 WAPatchName::CriticalUnblockLow};
  for (const WAPatchName name : kResynced) {
    platform::log::info("Client/AppState", "Scheduling a sync of {}: a recovery for it may have been dropped unapplied",
                        zadazi::appstate::debug_name(name));
    host.spawn_app_state_task(name);
  }
}

void end_snapshot_recovery_drainer(Client& client, SnapshotDrainerState& state,
                                   persistence::SnapshotRecoveryHost& host) {
  const bool tearing_down = scope_retired(client.routing().current_scope()) || client.shutdown_signal()->begun.load();
  end_snapshot_recovery_drainer(state, host, tearing_down);
}

}  // namespace orvalis::client
