// The stanzas that move the connection lifecycle: <success> (the login is complete), <failure> (the login
// was refused) and <stream:error> (the server ends the stream). The router hands them here.
#pragma once

#include <zadazi/runtime/runtime.h>

namespace zadazi::binary {
class Node;
}

namespace orvalis::client {

class Client;

// Whether the node was one of the three; handles it when it was.
[[nodiscard]] zadazi::runtime::Task<bool> handle_lifecycle_node(Client& client, const zadazi::binary::Node& node);

[[nodiscard]] zadazi::runtime::Task<void> handle_success(Client& client, const zadazi::binary::Node& node);
[[nodiscard]] zadazi::runtime::Task<void> handle_stream_error(Client& client, const zadazi::binary::Node& node);
[[nodiscard]] zadazi::runtime::Task<void> handle_failure(Client& client, const zadazi::binary::Node& node);

// Stops the run loop from reconnecting: the account is logging out.
void stop_reconnecting(Client& client);

}  // namespace orvalis::client
