#include "orvalis/client/routing_state.h"

#include "orvalis/client/client.h"
#include "orvalis/client/lifecycle_nodes.h"
#include "zadazi/binary/node.h"

namespace orvalis::client {

std::unique_ptr<RoutingState> make_routing_state(Client&) { return std::make_unique<RoutingState>(); }

zadazi::runtime::Task<void> process_incoming_node(Client& client, zadazi::binary::Node node) {
  co_await handle_lifecycle_node(client, node);
}

}  // namespace orvalis::client
