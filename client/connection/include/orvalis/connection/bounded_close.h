// Closing a transport within a fixed limit, so that no path that takes a connection down can hang on a
// peer or a network that does not answer.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <chrono>
#include <memory>

#include "orvalis/transport/transport.h"

namespace orvalis::client {

inline constexpr std::chrono::seconds kTransportCloseLimit{2};

// Waits for the transport's disconnect at most `limit` on the runtime's clock; an unfinished close is
// abandoned with a warning and the socket left to be dropped. Never fails. True when the close finished.
zadazi::runtime::Task<bool> close_transport_bounded(zadazi::runtime::Runtime& runtime,
                                                    std::shared_ptr<transport::Transport> transport,
                                                    std::chrono::nanoseconds limit = kTransportCloseLimit);

}  // namespace orvalis::client
