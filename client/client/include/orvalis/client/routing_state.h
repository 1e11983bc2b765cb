// The client's stanza routing: what reaches a stanza from the socket to its handler. The client owns one
// RoutingState (Client::routing()); its members and the free functions over Client& that use them belong
// to the routing code (router, IQ waiters, acknowledgement queue, per-chat queues, incoming processing).
#pragma once

#include <zadazi/runtime/runtime.h>

#include <memory>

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

}  // namespace orvalis::client
