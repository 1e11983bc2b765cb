// The delivery receipts of received messages on their way out. queue_message_receipt decides the road of
// one envelope: most go on the client's receipt queue, whose single sender task sends what is queued in
// bursts of at most four without any timer; status updates of one kind, bot messages and some own
// messages are sent at once as tracked tasks; backlog messages wait with the receive path's withheld
// receipts while it buffers them. Everything runs under the connection's follow-up scope: once it is
// closed nothing more is queued, and a disconnect waits for the receipts already queued.
#pragma once

#include <cstddef>
#include <memory>

namespace zadazi::stanza {
struct MessageInfo;
}

namespace orvalis::client {

class Client;

inline constexpr std::size_t kDeliveryReceiptBurst = 4;

// Never fails: what cannot be queued (empty id, channel message, closed scope) is dropped.
void queue_message_receipt(Client& client, std::shared_ptr<const zadazi::stanza::MessageInfo> info);

// Sends the message's delivery receipt, if one is due, as a tracked task of the connection's scope; false
// when the scope is closed and nothing was started.
bool spawn_tracked_task(Client& client, std::shared_ptr<const zadazi::stanza::MessageInfo> info);

}  // namespace orvalis::client
