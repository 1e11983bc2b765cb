// The end of the drainer of unrequested app-state snapshot recoveries. A drainer that ends early (its task
// dropped) leaves replies queued that nobody applies; they are dropped and, unless the connection or the
// client is going away anyway, the collections such a reply may have carried are synced again.
#pragma once

#include <cstddef>

#include "orvalis/requests/notification_scope.h"

namespace orvalis::persistence {
class SnapshotRecoveryHost;
}

namespace orvalis::client {

class Client;

// What the end needs of the drainer's shared state.
class SnapshotDrainerState {
 public:
  virtual ~SnapshotDrainerState() = default;
  // Takes every queued reply out (under the state's lock) and drops it; how many there were.
  virtual std::size_t drop_queued_replies() = 0;
};

void end_snapshot_recovery_drainer(SnapshotDrainerState& state, persistence::SnapshotRecoveryHost& host,
                                   bool tearing_down);
// With the client's connection scope and shutdown flag.
void end_snapshot_recovery_drainer(Client& client, SnapshotDrainerState& state,
                                   persistence::SnapshotRecoveryHost& host);

}  // namespace orvalis::client
