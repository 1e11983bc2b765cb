#include "orvalis/client/routing_state.h"

#include "orvalis/client/client.h"
#include "orvalis/client/lifecycle_nodes.h"
#include "zadazi/binary/node.h"
#include "zadazi/iq/info_query.h"

namespace orvalis::client {

std::unique_ptr<RoutingState> make_routing_state(Client&) { return std::make_unique<RoutingState>(); }

void on_connection_cleanup(Client&) {}

// Without IQ waiters the answer is not matched here: the ping is sent, and the activity watchdog judges
// the silence that follows it.
zadazi::runtime::Task<KeepaliveWatch::Outcome> send_keepalive_ping(Client& client) {
  zadazi::binary::NodeBuilder ping("iq");
  ping.attrs({{"id", client.generate_request_id()}, {"xmlns", "w:p"}, {"type", "get"}});
  ping.attr_to(zadazi::iq::server_address());
  auto sent = co_await client.send_node(ping.build());
  co_return sent ? KeepaliveWatch::Outcome::Success : KeepaliveWatch::Outcome::Fatal;
}

std::size_t pending_response_count(const Client&) { return 0; }

zadazi::runtime::Task<void> process_incoming_node(Client& client, zadazi::binary::Node node) {
  co_await handle_lifecycle_node(client, node);
}

}  // namespace orvalis::client
