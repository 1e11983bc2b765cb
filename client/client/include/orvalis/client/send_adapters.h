// The request path's send operations, built unstarted: nothing is sent until one is awaited, and one
// dropped unawaited sends nothing. Each is awaited at most once.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <expected>
#include <memory>

#include "orvalis/core/client_error.h"
#include "zadazi/base/bytes.h"
#include "zadazi/binary/node.h"

namespace orvalis::client {

class Client;

// The node as one stanza, through Client::send_node.
[[nodiscard]] zadazi::runtime::Task<std::expected<void, ClientError>> send_iq_node_future(
    std::shared_ptr<Client> client, zadazi::binary::Node node);
// A stanza marshalled beforehand (its flag byte first), unchanged, through send_encoded_node.
[[nodiscard]] zadazi::runtime::Task<std::expected<void, ClientError>> send_iq_frame_future(
    std::shared_ptr<Client> client, zadazi::base::Bytes frame);

}  // namespace orvalis::client
