// The receipts the client sends for messages it received: delivery (with the decision whether one is due
// at all), read and played, and the stand-in of a received message from which its transport
// acknowledgement is derived. The node builders are pure; building a marshalled delivery receipt also
// serves the waiters for sent stanzas.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zadazi/base/bytes.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"
#include "zadazi/stanza/message_info.h"

namespace orvalis::client {

class Client;

// <receipt to=... [type] [recipient] [participant] [class]> for a received message, without "id".
[[nodiscard]] zadazi::binary::Node delivery_receipt_node(const zadazi::stanza::MessageInfo& info, bool available);

// The delivery receipt node with its "id", or none when none is due: an empty id, a channel, or an own
// message outside a one-to-one chat. Logs the receipt it builds.
[[nodiscard]] std::optional<zadazi::binary::Node> delivery_receipt_for(const Client& client,
                                                                       const zadazi::stanza::MessageInfo& info);

// The marshalled delivery receipt (ready for the socket), or none when none is due or it failed to encode.
[[nodiscard]] std::optional<zadazi::base::Bytes> build_delivery_receipt(const Client& client,
                                                                        const zadazi::stanza::MessageInfo& info);

// <receipt to type="read|read-self" id t [participant] [class peer_participant_pn]> with a <list> of the
// further ids. `ids` must not be empty.
[[nodiscard]] zadazi::binary::Node build_read_receipt(const zadazi::binary::Jid& chat,
                                                      const std::optional<zadazi::binary::Jid>& participant,
                                                      std::span<const std::string> ids, std::string_view t,
                                                      const std::optional<zadazi::binary::Jid>& peer_pn, bool self);

// The same shape with "played" / "played-self"; a participant only in groups and broadcasts.
[[nodiscard]] zadazi::binary::Node build_played_receipt(const zadazi::binary::Jid& chat,
                                                        const std::optional<zadazi::binary::Jid>& participant,
                                                        std::span<const std::string> ids, std::string_view t,
                                                        bool self);

// <message|status id from [type] [recipient] [participant]>: what the received stanza looked like, enough
// to acknowledge it.
[[nodiscard]] zadazi::binary::Node message_ack_stanza(const zadazi::stanza::MessageInfo& info,
                                                      const std::optional<zadazi::binary::Jid>& recipient);

}  // namespace orvalis::client
