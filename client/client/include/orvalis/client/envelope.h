// The envelope of a received message as the client's tasks, queues and events pass it along: shared, never
// copied. Only declared here, so that the headers passing it stay light.
#pragma once

#include <memory>

namespace zadazi::stanza {
struct MessageInfo;
}

namespace orvalis::client {

using SharedEnvelope = std::shared_ptr<const zadazi::stanza::MessageInfo>;

}  // namespace orvalis::client
