// The decoding of one received frame after it was opened: flag byte, optional inflation, the stanza. While
// a streaming request waits (and no shape waiter or raw-stanza switch needs the node), the stanza's head
// is peeked first: a reply of type "result" whose id has a streaming waiter is handed to that waiter as
// a stream and never built as a node tree.
#pragma once

#include <optional>

#include "orvalis/requests/received_node.h"
#include "orvalis/requests/waiter_table.h"
#include "zadazi/base/bytes.h"

namespace orvalis::client {

// The stanza for the incoming path, or none: consumed as a stream, or dropped after one log line.
[[nodiscard]] std::optional<ReceivedNode> decode_plain_frame(const zadazi::base::Bytes& plain, WaiterTable& waiters,
                                                             bool streaming_allowed);

}  // namespace orvalis::client
