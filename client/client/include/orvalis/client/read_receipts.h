// Read and played receipts for messages the account received, as the application sends them when the user
// reads a chat or plays a voice message. One stanza per call: the first id is the stanza's, the others go
// into its list; the caller cuts long runs. The receipt is "read-self" / "played-self" outside groups when
// the account keeps its read receipts to itself.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "orvalis/core/client_error.h"
#include "zadazi/binary/jid.h"

namespace orvalis::client {

class Client;

// The most ids one receipt stanza carries.
inline constexpr std::size_t kReceiptIdsPerStanza = 256;

// `participant`: the sender in a group or broadcast chat; none in a one-to-one chat. No ids, or more than
// kReceiptIdsPerStanza, is an invalid request and sends nothing.
[[nodiscard]] zadazi::runtime::Task<std::expected<void, ClientError>> send_read_receipt(
    Client& client, zadazi::binary::Jid chat, std::optional<zadazi::binary::Jid> participant,
    std::span<const std::string> ids);

[[nodiscard]] zadazi::runtime::Task<std::expected<void, ClientError>> send_played_receipt(
    Client& client, zadazi::binary::Jid chat, std::optional<zadazi::binary::Jid> participant, std::string id);

}  // namespace orvalis::client
