// The keepalive of one logged-in connection: pings the server every 15 to 30 s and forces a reconnect when
// the link has gone silent, judged tick by tick by KeepaliveWatch. It ends with its connection.
#pragma once

#include <cstdint>

namespace orvalis::client {

class Client;

// Starts the keepalive for the connection of `generation`, replacing any earlier one.
void spawn_keepalive(Client& client, std::uint64_t generation);
// Stops the current keepalive, if any.
void stop_keepalive(Client& client);

}  // namespace orvalis::client
