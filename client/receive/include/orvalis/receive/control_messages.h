// The payloads of a received message that are for the client itself rather than for the user: app-state
// key shares from the account's own devices. They are taken only from the account itself (the same user
// under the same kind of identity) in a peer message from another of its devices; from anyone else they are
// refused with a warning and nothing is stored.
#pragma once

#include <zadazi/runtime/runtime.h>

#include "message_schema/message.schema.h"
#include "zadazi/binary/jid.h"
#include "zadazi/stanza/message_info.h"

namespace orvalis::client {
class Client;
}

namespace orvalis::receive {

// A peer message from one of the account's other devices.
[[nodiscard]] bool accepts_control_payloads(const zadazi::stanza::MessageInfo& info,
                                            const std::optional<zadazi::binary::Jid>& own_device) noexcept;

// Stores the app-state keys a key share carries; failures are logged, never returned.
zadazi::runtime::Task<void> consume_control_payloads(client::Client& client, const message_schema::Message& message,
                                                     const zadazi::stanza::MessageInfo& info);

}  // namespace orvalis::receive
