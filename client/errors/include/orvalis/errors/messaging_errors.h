// The failures of sending, receiving and acknowledging messages, and the small vocabularies that travel on
// the wire or in logs with them: nack and retry reasons with their codes, receipt types with their wire
// names, chat states, where a message came from, and the names of the send and receive paths' states.
// Errors with a message convert into DynError; a variant that wraps another error names it as its source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "message_schema/wire.h"
#include "orvalis/core/client_error.h"
#include "orvalis/store/store_error.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/base/io_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/message_ref.h"
#include "zadazi/libsignal/protocol/error.h"
#include "zadazi/send/send_errors.h"
#include "zadazi/types/chat_state.h"

namespace orvalis::client {

// The server refused the primary device.
struct PrimaryDeviceRejected {
  std::uint16_t code = 0;

  // "the server rejected the primary device with code {}"
  std::string message() const;
  // PrimaryDeviceRejected { code: 401 }
  std::string debug_string() const;
  friend bool operator==(const PrimaryDeviceRejected&, const PrimaryDeviceRejected&) = default;
};

// The failure of an operation on an existing message: edit, revoke, reaction, pin.
class MessageOpError {
 public:
  enum class Kind : std::uint8_t {
    MessageRef,
    InvalidSecret,
    Client,
    NotLoggedIn,
    Iq,
    InvalidRequest,
    NoRecipientDevice,
    PrimaryDeviceRejected,
    Internal,
  };

  // The conversions of the error model: each wrapped error becomes its variant.
  MessageOpError(zadazi::binary::MessageRefError e);  // NOLINT
  MessageOpError(store::InvalidMessageSecret e);      // NOLINT
  MessageOpError(ClientError e);                      // NOLINT
  MessageOpError(IqError e);                          // NOLINT
  MessageOpError(zadazi::send::FanoutError e);        // NOLINT
  MessageOpError(PrimaryDeviceRejected e);            // NOLINT
  MessageOpError(zadazi::base::DynError e);           // NOLINT
  static MessageOpError not_logged_in();
  static MessageOpError invalid_request(std::string text);

  Kind kind() const noexcept { return kind_; }
  template <class T>
  const T* get() const noexcept {
    return std::get_if<T>(&payload_);
  }

  // The wrapped error's message; "client is not logged in"; "IQ request failed: {}"; "invalid send request: {}".
  std::string message() const;
  std::string debug_string() const;
  zadazi::base::ErrorRef source() const noexcept;

 private:
  struct NoPayload {};
  template <class P>
  MessageOpError(Kind kind, P&& payload) : kind_(kind), payload_(std::forward<P>(payload)) {}
  Kind kind_;
  std::variant<NoPayload, zadazi::binary::MessageRefError, store::InvalidMessageSecret, ClientError, IqError,
               std::string, zadazi::send::FanoutError, PrimaryDeviceRejected, zadazi::base::DynError>
      payload_;
};

// Why a retry receipt could not be built or sent. No message: the retry log line writes its debug form.
class StanzaResponseError {
 public:
  enum class Kind : std::uint8_t {
    UnsupportedStanzaClass,
    MissingAttribute,
    MissingLocalIdentity,
    InvalidStanza,
    Client,
    Internal,
  };

  static StanzaResponseError unsupported_stanza_class() { return StanzaResponseError(Kind::UnsupportedStanzaClass); }
  static StanzaResponseError missing_attribute(zadazi::base::StaticText name);
  static StanzaResponseError missing_local_identity() { return StanzaResponseError(Kind::MissingLocalIdentity); }
  static StanzaResponseError invalid_stanza() { return StanzaResponseError(Kind::InvalidStanza); }
  static StanzaResponseError client(ClientError e);
  static StanzaResponseError internal(zadazi::base::DynError e);

  Kind kind() const noexcept { return kind_; }
  // MissingAttribute("id"), Client(NotConnected), ...; the client error and the DynError in their log-safe forms.
  std::string debug_string() const;

 private:
  explicit StanzaResponseError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::variant<std::monostate, std::string_view, ClientError, zadazi::base::DynError> payload_;
};

// "Failed to send retry receipt for message {} [{}]: {}", the message id redacted.
[[nodiscard]] std::string retry_receipt_failure_line(std::string_view message_id, std::string_view reason,
                                                     const StanzaResponseError& error);

// The failure of building or encoding an acknowledgement or a nack.
class StanzaBuildError {
 public:
  enum class Kind : std::uint8_t {
    MissingAttribute,
    MissingLocalIdentity,
    UnsupportedStanzaClass,
    EncodeFailed,
    Client
  };

  static StanzaBuildError missing_attribute(zadazi::base::StaticText name);
  static StanzaBuildError missing_local_identity() { return StanzaBuildError(Kind::MissingLocalIdentity); }
  static StanzaBuildError unsupported_stanza_class() { return StanzaBuildError(Kind::UnsupportedStanzaClass); }
  static StanzaBuildError encode_failed() { return StanzaBuildError(Kind::EncodeFailed); }
  StanzaBuildError(ClientError e);  // NOLINT: the error model's conversion

  Kind kind() const noexcept { return kind_; }
  // "stanza is missing required '{}' attribute", ..., the client error's message.
  std::string message() const;
  std::string debug_string() const;
  zadazi::base::ErrorRef source() const noexcept;

 private:
  explicit StanzaBuildError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::variant<std::monostate, std::string_view, ClientError> payload_;
};

// Why an incoming message is refused, with the code the nack carries in its "error" attribute.
class NackReason {
 public:
  enum class Kind : std::uint8_t {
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

  constexpr NackReason(Kind kind) noexcept : kind_(kind) {}  // NOLINT: implicit for the named reasons
  static constexpr NackReason unknown(std::uint32_t code) noexcept { return NackReason(Kind::Unknown, code); }

  Kind kind() const noexcept { return kind_; }
  // 415, 421, ..., 552; Unknown's own code unchanged.
  std::uint32_t code() const noexcept;
  // The variant name; Unknown(479).
  std::string debug_string() const;
  friend bool operator==(const NackReason&, const NackReason&) = default;

 private:
  constexpr NackReason(Kind kind, std::uint32_t code) noexcept : kind_(kind), unknown_code_(code) {}
  Kind kind_;
  std::uint32_t unknown_code_ = 0;
};

// Why a retry receipt asks the sender to resend; the value is the code.
enum class RetryReason : std::uint8_t {
  UnknownError,
  NoSession,
  InvalidKey,
  InvalidKeyId,
  InvalidMessage,
  InvalidSignature,
  FutureMessage,
  BadMac,
  InvalidSession,
  InvalidMsgKey,
  BadBroadcastEphemeralSetting,
  UnknownCompanionNoPrekey,
  AdvFailure,
  StatusRevokeDelay,
};
[[nodiscard]] std::string_view debug_string(RetryReason r) noexcept;
// The "error" attribute of the retry child: the code in decimal, none for UnknownError.
[[nodiscard]] std::optional<std::string> retry_error_attribute(RetryReason r);

class ReceiptType {
 public:
  enum class Kind : std::uint8_t {
    Delivered,
    Sent,
    Sender,
    Retry,
    EncRekeyRetry,
    Read,
    ReadSelf,
    Played,
    PlayedSelf,
    ServerError,
    Inactive,
    PeerMsg,
    HistorySync,
    Other,
  };

  ReceiptType(Kind kind) : kind_(kind) {}  // NOLINT: implicit for the named types; Other takes its text
  static ReceiptType other(std::string text) { return ReceiptType(Kind::Other, std::move(text)); }
  // The named type of a wire name (exact bytes), or Other with the text.
  static ReceiptType from_wire_name(std::string_view name);

  Kind kind() const noexcept { return kind_; }
  // "delivery", "sent", ..., Other's text unchanged.
  std::string_view wire_name() const noexcept;
  // The variant name; Other("text").
  std::string debug_string() const;
  friend bool operator==(const ReceiptType&, const ReceiptType&) = default;

 private:
  ReceiptType(Kind kind, std::string text) : kind_(kind), other_(std::move(text)) {}
  Kind kind_;
  std::string other_;
};

// Why history-sync data could not be processed. No message: the log line writes its debug form.
class HistorySyncError {
 public:
  enum class Kind : std::uint8_t { DecompressionError, ProtobufDecodeError, MalformedProtobuf, UnreadConversations };

  HistorySyncError(zadazi::base::IoError e);        // NOLINT: the error model's conversion
  HistorySyncError(message_schema::DecodeError e);  // NOLINT: the error model's conversion
  static HistorySyncError malformed_protobuf(std::string text);
  static HistorySyncError unread_conversations();

  Kind kind() const noexcept { return kind_; }
  std::string debug_string() const;

 private:
  template <class P>
  HistorySyncError(Kind kind, P&& payload) : kind_(kind), payload_(std::forward<P>(payload)) {}
  Kind kind_;
  std::variant<std::monostate, zadazi::base::IoError, message_schema::DecodeError, std::string> payload_;
};

// "Failed to process HistorySync data: {}"
[[nodiscard]] std::string history_sync_failure_line(const HistorySyncError& e);

// The chat states a contact reports, by the names the chat-state line writes: Typing, RecordingAudio, Idle.
[[nodiscard]] std::string_view debug_string(zadazi::types::ChatStateKind kind) noexcept;

// Where an incoming message or chat state came from.
struct MessageSource {
  struct Group {
    zadazi::binary::Jid from;
    zadazi::binary::Jid participant;
  };
  struct User {
    zadazi::binary::Jid from;
  };
  std::variant<Group, User> value;

  // Group { from: Jid { .. }, participant: Jid { .. } }, User { from: Jid { .. } }
  std::string debug_string() const;
  // The same with each address in its redacted form, for logs.
  std::string redacted_debug_string() const;
};

// "Received chatstate: {} from {}", the source's addresses redacted
[[nodiscard]] std::string chatstate_received_line(zadazi::types::ChatStateKind kind, const MessageSource& source);

// The privacy token an outgoing message carries for its peer.
enum class PrivacyTokenKind : std::uint8_t { TcToken, CsToken, None };
[[nodiscard]] std::string_view debug_string(PrivacyTokenKind k) noexcept;
// A held trusted-contact token first; the alternative token only when available and enabled.
[[nodiscard]] PrivacyTokenKind choose_privacy_token(bool tc_token_held, bool cs_token_available,
                                                    bool cs_token_enabled) noexcept;

// The client's policy for message secrets.
enum class MsgSecretPolicy : std::uint8_t { Managed, BotOnly, Full, Disabled };
[[nodiscard]] std::string_view debug_string(MsgSecretPolicy p) noexcept;

// The kind of an <unavailable> child of an incoming message.
enum class UnavailableType : std::uint8_t { Unknown, ViewOnce, Hosted, Bot };
[[nodiscard]] std::string_view debug_string(UnavailableType t) noexcept;
// A "bot" child beside it first, then its "hosted" attribute, then its "type" being "view_once".
[[nodiscard]] UnavailableType classify_unavailable(bool has_bot_child, bool hosted,
                                                   std::optional<std::string_view> type) noexcept;

}  // namespace orvalis::client
