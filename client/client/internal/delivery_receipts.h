// The delivery receipts of received messages on their way out. queue_message_receipt decides the road of
// one envelope: most go on the client's receipt queue, whose single sender task sends what is queued in
// bursts of at most four without any timer; status updates of one kind, bot messages and some own
// messages get no delivery receipt from here but their transport acknowledgement at once; backlog messages wait with
// the receive path's withheld receipts while it buffers them. Everything runs under the connection's follow-up scope:
// once it is closed nothing more is queued, and a disconnect waits for the receipts already queued.
#pragma once

#include <cstddef>

#include "orvalis/client/envelope.h"

namespace orvalis::client {

class Client;

inline constexpr std::size_t kDeliveryReceiptBurst = 4;

// Never fails: what cannot be queued (empty id, channel message, closed scope) is dropped. What is
// acknowledged at once goes to the per-message acknowledgement (spawn_tracked_task, tracked_acks.h).
void queue_message_receipt(Client& client, SharedEnvelope info);

}  // namespace orvalis::client
