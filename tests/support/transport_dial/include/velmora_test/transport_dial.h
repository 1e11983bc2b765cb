// The client's real WebSocket transport, for tests of client libraries that may not name the transport
// library themselves: a factory that dials the given loopback URL.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "orvalis/transport/transport.h"

namespace velmora_test {

// ws:// when no CA is given; wss:// trusting only `ca_pem` otherwise.
[[nodiscard]] std::shared_ptr<orvalis::transport::TransportFactory> transport_factory(
    std::string url, std::optional<std::string> ca_pem = std::nullopt);

}  // namespace velmora_test
