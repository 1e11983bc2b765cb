#include "orvalis/client/message_receipts.h"

#include "internal/delivery_receipts.h"

namespace orvalis::client {

void queue_delivery_receipt(Client& client, SharedEnvelope info) { queue_message_receipt(client, std::move(info)); }

}  // namespace orvalis::client
