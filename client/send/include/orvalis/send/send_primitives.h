// The write of one stanza with a value that must outlive it: the value travels with the frame and is let go
// by the socket's sender task once the write has completed or failed, or here when the frame never reached
// the socket. The ordinary form without such a value is Client::send_node.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <expected>
#include <memory>

#include "orvalis/core/client_error.h"
#include "zadazi/binary/node.h"

namespace orvalis::client {
class Client;
}

namespace orvalis::send {

[[nodiscard]] zadazi::runtime::Task<std::expected<void, client::ClientError>> send_node(
    client::Client& client, const zadazi::binary::Node& node, std::shared_ptr<void> write_guard);

}  // namespace orvalis::send
