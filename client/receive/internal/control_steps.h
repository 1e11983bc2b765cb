// The single steps of the control payloads, in the order the receive path runs them.
#pragma once

#include <zadazi/runtime/runtime.h>

#include "message_schema/message.schema.h"
#include "zadazi/stanza/message_info.h"

namespace orvalis::client {
class Client;
}

namespace orvalis::receive_internal {

zadazi::runtime::Task<void> consume_key_share(client::Client& client, const message_schema::Message& message,
                                              const zadazi::stanza::MessageInfo& info);

}  // namespace orvalis::receive_internal
