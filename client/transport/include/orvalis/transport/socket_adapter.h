// Lets the Noise socket write through a Transport: its send and disconnect, nothing more.
#pragma once

#include <memory>

#include "orvalis/transport/transport.h"
#include "zadazi/socket/noise_socket.h"

namespace orvalis::transport {

[[nodiscard]] std::shared_ptr<zadazi::socket::SocketTransport> socket_transport(std::shared_ptr<Transport> transport);

}  // namespace orvalis::transport
