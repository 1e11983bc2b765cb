// The acknowledgements the client answers received stanzas with: the transport acknowledgement that tells
// the server a stanza arrived, and the negative acknowledgement (nack) for one that cannot be processed.
// Both copy what the server needs out of the stanza; a stanza without the attributes fails with a typed
// error, never a crash.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orvalis/errors/messaging_errors.h"
#include "zadazi/base/bytes.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"

namespace orvalis::client {

// <ack class id to [from] [participant] [recipient] [type]/> as a frame (flags byte 0). `own_device` is
// required for a message or status. With `receipt_participant`, a receipt's participant equal to its from
// is left out; an "encrypt" notification is acknowledged without its type.
[[nodiscard]] std::expected<zadazi::base::Bytes, StanzaBuildError> encode_transport_ack(
    const zadazi::binary::Node& stanza, const std::optional<zadazi::binary::Jid>& own_device, bool receipt_participant);

// Same text, or the same address (user, server, device, and agent where the server kind keeps one).
[[nodiscard]] bool same_participant(const zadazi::binary::NodeValue& a, const zadazi::binary::NodeValue& b) noexcept;


struct NackRequest {
  NackReason reason = NackReason::Kind::UnhandledError;
  bool include_failure_reason = false;
  std::int32_t failure_reason = 0;
};

// <ack class id from to error [participant] [type]> (+ <meta failure_reason/> for an invalid protobuf with
// a reason). Only message, notification, receipt and status stanzas are answered, unless the reason is that
// the stanza itself is unrecognised.
[[nodiscard]] std::expected<zadazi::binary::Node, StanzaBuildError> build_stanza_nack(
    const zadazi::binary::Node& stanza, const std::optional<zadazi::binary::Jid>& own_phone_address,
    const NackRequest& request);

}  // namespace orvalis::client
