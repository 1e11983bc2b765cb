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

#include "zadazi/base/bytes.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"

namespace orvalis::client {

class StanzaResponseError {
 public:
  enum class Kind : std::uint8_t { MissingAttribute, MissingLocalIdentity, UnsupportedStanzaClass, Encode };

  static StanzaResponseError missing_attribute(std::string_view name) {
    return StanzaResponseError(Kind::MissingAttribute, name);
  }
  static StanzaResponseError missing_local_identity() { return StanzaResponseError(Kind::MissingLocalIdentity, {}); }
  static StanzaResponseError unsupported_stanza_class() {
    return StanzaResponseError(Kind::UnsupportedStanzaClass, {});
  }
  static StanzaResponseError encode() { return StanzaResponseError(Kind::Encode, {}); }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::string_view attribute() const noexcept { return attribute_; }
  // "stanza is missing required '{}' attribute", "the local device identity is unavailable", "the stanza
  // class does not support this response", "failed to encode stanza response".
  [[nodiscard]] std::string message() const;

 private:
  StanzaResponseError(Kind kind, std::string_view attribute) : kind_(kind), attribute_(attribute) {}
  Kind kind_;
  std::string_view attribute_;  // static text
};

// <ack class id to [from] [participant] [recipient] [type]/> as a frame (flags byte 0). `own_device` is
// required for a message or status. With `receipt_participant`, a receipt's participant equal to its from
// is left out; an "encrypt" notification is acknowledged without its type.
[[nodiscard]] std::expected<zadazi::base::Bytes, StanzaResponseError> encode_transport_ack(
    const zadazi::binary::Node& stanza, const std::optional<zadazi::binary::Jid>& own_device, bool receipt_participant);

// Same text, or the same address (user, server, device, and agent where the server kind keeps one).
[[nodiscard]] bool same_participant(const zadazi::binary::NodeValue& a, const zadazi::binary::NodeValue& b) noexcept;

enum class NackReason : std::uint8_t {
  UnsupportedMessage,
  StaleGroupAddressingMode,
  NewChatMessagesCapped,
  ParsingError,
  UnrecognizedStanza,
  UnrecognizedStanzaClass,
  UnrecognizedStanzaType,
  InvalidProtobuf,
  InvalidHostedCompanionStanza,
  MissingMessageSecret,
  SignalErrorOldCounter,
  MessageDeletedOnPeer,
  UnhandledError,
  UnsupportedAdminRevoke,
  UnsupportedLIDGroup,
  DBOperationFailed,
  Unknown,
};

// The code sent: 415 ... 552, or the carried code for Unknown.
[[nodiscard]] std::uint32_t nack_code(NackReason reason, std::uint32_t carried) noexcept;
[[nodiscard]] std::string_view nack_reason_name(NackReason reason) noexcept;

struct NackRequest {
  NackReason reason = NackReason::UnhandledError;
  std::uint32_t code = 0;  // read for Unknown only
  bool include_failure_reason = false;
  std::int32_t failure_reason = 0;
};

// <ack class id from to error [participant] [type]> (+ <meta failure_reason/> for an invalid protobuf with
// a reason). Only message, notification, receipt and status stanzas are answered, unless the reason is that
// the stanza itself is unrecognised.
[[nodiscard]] std::expected<zadazi::binary::Node, StanzaResponseError> build_stanza_nack(
    const zadazi::binary::Node& stanza, const std::optional<zadazi::binary::Jid>& own_phone_address,
    const NackRequest& request);

}  // namespace orvalis::client
