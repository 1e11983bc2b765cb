// The protocol receipt that tells the account's own phone this device handled a protocol message (the
// history-sync notifications): <receipt id type to=own number/>. A failed send is logged, never returned.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <string>

#include "orvalis/errors/messaging_errors.h"

namespace orvalis::client {
class Client;
}

namespace orvalis::send {

// Nothing is sent for an empty id or an unpaired device.
[[nodiscard]] zadazi::runtime::Task<void> send_receipt(client::Client& client, std::string message_id,
                                                       client::ReceiptType type);

}  // namespace orvalis::send
