// The delivery receipt of a received message, for the receive path above the client: queued for the
// client's receipt sender (bursts of at most four), acknowledged at once where no receipt is due, or
// withheld with the backlog's receipts while those are buffered. Never fails.
#pragma once

#include "orvalis/client/envelope.h"

namespace orvalis::client {

class Client;

void queue_delivery_receipt(Client& client, SharedEnvelope info);

}  // namespace orvalis::client
