// The client's stanza routing: what reaches a stanza from the socket to its handler. The client owns one
// RoutingState (Client::routing()); its members and the free functions over Client& that use them belong
// to the routing code (router, IQ waiters, acknowledgement queue, per-chat queues, incoming processing).
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstddef>
#include <memory>

#include "orvalis/client/keepalive_watch.h"

namespace zadazi::binary {
class Node;
}

namespace orvalis::client {

class Client;

struct RoutingState {
  // Routing members go here.
};

[[nodiscard]] std::unique_ptr<RoutingState> make_routing_state(Client& client);

// One decoded stanza from the current connection, in arrival order. The run loop awaits it before it reads
// the next frame; the lifecycle's own stanzas (success, failure, stream errors) go to
// handle_lifecycle_node (lifecycle_nodes.h).
[[nodiscard]] zadazi::runtime::Task<void> process_incoming_node(Client& client, zadazi::binary::Node node);

// The keepalive's ping, an iq get in "w:p" to the server answered within 20 s, and how it went.
[[nodiscard]] zadazi::runtime::Task<KeepaliveWatch::Outcome> send_keepalive_ping(Client& client);
// How many IQ responses the client is waiting for.
[[nodiscard]] std::size_t pending_response_count(const Client& client);

// The connection is being taken apart: fail what waits on it (IQ waiters, queued acknowledgements).
void on_connection_cleanup(Client& client);

}  // namespace orvalis::client
