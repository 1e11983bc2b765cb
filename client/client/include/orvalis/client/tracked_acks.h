// The transport acknowledgement of a handled stanza as a tracked task of the connection's flush scope: it
// runs only while the scope admits tasks, and a disconnect waits for it, so that an acknowledgement already
// promised reaches the server before the socket goes away. A lost connection is not worth a warning.
#pragma once

#include "zadazi/base/bytes.h"

namespace orvalis::client {

class Client;

// Sends the encoded acknowledgement (format byte 0 first) as a tracked task; false when the scope is closed
// and nothing was started.
bool spawn_transport_ack_task(Client& client, zadazi::base::Bytes frame);

}  // namespace orvalis::client
