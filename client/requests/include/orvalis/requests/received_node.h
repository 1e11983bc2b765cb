// A decoded top-level stanza with the frame buffer it came from, shared by every consumer on its road
// (events, waiters, handlers, the transport acknowledgement).
#pragma once

#include <memory>

#include "orvalis/requests/waiter_table.h"
#include "zadazi/base/bytes.h"
#include "zadazi/binary/node.h"

namespace orvalis::client {

struct ReceivedNode {
  zadazi::binary::Node node;
  zadazi::base::Bytes frame;  // may be empty for stanzas made in memory
};

using SharedReceived = std::shared_ptr<const ReceivedNode>;

// The node of a shared stanza, keeping the whole stanza alive.
[[nodiscard]] inline SharedNode node_of(const SharedReceived& stanza) { return SharedNode(stanza, &stanza->node); }

}  // namespace orvalis::client
