#include "orvalis/errors/messaging_errors.h"

#include <fmt/format.h>

#include <array>

#include "zadazi/binary/error.h"

namespace orvalis::client {

namespace base = zadazi::base;
namespace binary = zadazi::binary;
using zadazi::send::FanoutError;

namespace {

template <std::size_t N>
std::string_view name_at(const std::array<std::string_view, N>& names, std::size_t i) noexcept {
  return i < N ? names[i] : std::string_view("Unknown");
}

std::string tuple(std::string_view name, std::string_view inner) {
  std::string out;
  base::append_debug_tuple(out, name, inner);
  return out;
}

}  // namespace

// ---- PrimaryDeviceRejected ----

std::string PrimaryDeviceRejected::message() const {
  return fmt::format("the server rejected the primary device with code {}", code);
}

std::string PrimaryDeviceRejected::debug_string() const {
  return fmt::format("PrimaryDeviceRejected {{ code: {} }}", code);
}

// ---- MessageOpError ----

MessageOpError::MessageOpError(binary::MessageRefError e) : MessageOpError(Kind::MessageRef, e) {}
MessageOpError::MessageOpError(store::InvalidMessageSecret e) : MessageOpError(Kind::InvalidSecret, e) {}
MessageOpError::MessageOpError(ClientError e) : MessageOpError(Kind::Client, std::move(e)) {}
MessageOpError::MessageOpError(IqError e) : MessageOpError(Kind::Iq, std::move(e)) {}
MessageOpError::MessageOpError(FanoutError e) : MessageOpError(Kind::NoRecipientDevice, std::move(e)) {}
MessageOpError::MessageOpError(PrimaryDeviceRejected e) : MessageOpError(Kind::PrimaryDeviceRejected, e) {}
MessageOpError::MessageOpError(base::DynError e) : MessageOpError(Kind::Internal, std::move(e)) {}
MessageOpError MessageOpError::not_logged_in() { return MessageOpError(Kind::NotLoggedIn, NoPayload{}); }
MessageOpError MessageOpError::invalid_request(std::string text) {
  return MessageOpError(Kind::InvalidRequest, std::move(text));
}

std::string MessageOpError::message() const {
  switch (kind_) {
    case Kind::MessageRef:
      return std::string(binary::message(*get<binary::MessageRefError>()));
    case Kind::InvalidSecret:
      return get<store::InvalidMessageSecret>()->message();
    case Kind::Client:
      return get<ClientError>()->message();
    case Kind::NotLoggedIn:
      return std::string(not_logged_in_text());
    case Kind::Iq:
      return iq_request_failed_text(*get<IqError>());
    case Kind::InvalidRequest:
      return "invalid send request: " + *get<std::string>();
    case Kind::NoRecipientDevice:
      return get<FanoutError>()->message();
    case Kind::PrimaryDeviceRejected:
      return get<PrimaryDeviceRejected>()->message();
    case Kind::Internal:
      return get<base::DynError>()->message();
  }
  return {};
}

std::string MessageOpError::debug_string() const {
  switch (kind_) {
    case Kind::MessageRef:
      return tuple("MessageRef", binary::debug_string(*get<binary::MessageRefError>()));
    case Kind::InvalidSecret:
      return tuple("InvalidSecret", get<store::InvalidMessageSecret>()->debug());
    case Kind::Client:
      return tuple("Client", get<ClientError>()->debug_string());
    case Kind::NotLoggedIn:
      return "NotLoggedIn";
    case Kind::Iq:
      return tuple("Iq", get<IqError>()->debug_string());
    case Kind::InvalidRequest:
      return tuple("InvalidRequest", base::quoted(*get<std::string>()));
    case Kind::NoRecipientDevice:
      return tuple("NoRecipientDevice", get<FanoutError>()->debug_string());
    case Kind::PrimaryDeviceRejected:
      return tuple("PrimaryDeviceRejected", get<PrimaryDeviceRejected>()->debug_string());
    case Kind::Internal:
      return tuple("Internal", base::redacted_error_text(*get<base::DynError>()));
  }
  return {};
}

base::ErrorRef MessageOpError::source() const noexcept {
  switch (kind_) {
    case Kind::MessageRef:
      return base::ErrorRef::of(*get<binary::MessageRefError>());
    case Kind::InvalidSecret:
      return store::as_error_ref(*get<store::InvalidMessageSecret>());
    case Kind::Client:
      return base::ErrorRef::of(*get<ClientError>());
    case Kind::Iq:
      return base::ErrorRef::of(*get<IqError>());
    case Kind::NoRecipientDevice:
      return base::ErrorRef::of(*get<FanoutError>());
    case Kind::PrimaryDeviceRejected:
      return base::ErrorRef::of(*get<PrimaryDeviceRejected>());
    case Kind::Internal:
      return get<base::DynError>()->view();
    case Kind::NotLoggedIn:
    case Kind::InvalidRequest:
      break;
  }
  return {};
}

// ---- StanzaResponseError ----

StanzaResponseError StanzaResponseError::missing_attribute(base::StaticText name) {
  StanzaResponseError e(Kind::MissingAttribute);
  e.payload_ = name.view();
  return e;
}
StanzaResponseError StanzaResponseError::client(ClientError error) {
  StanzaResponseError e(Kind::Client);
  e.payload_ = std::move(error);
  return e;
}
StanzaResponseError StanzaResponseError::internal(base::DynError error) {
  StanzaResponseError e(Kind::Internal);
  e.payload_ = std::move(error);
  return e;
}

std::string StanzaResponseError::debug_string() const {
  switch (kind_) {
    case Kind::UnsupportedStanzaClass:
      return "UnsupportedStanzaClass";
    case Kind::MissingAttribute:
      return tuple("MissingAttribute", base::quoted(std::get<std::string_view>(payload_)));
    case Kind::MissingLocalIdentity:
      return "MissingLocalIdentity";
    case Kind::InvalidStanza:
      return "InvalidStanza";
    case Kind::Client:
      return tuple("Client", std::get<ClientError>(payload_).debug_string());
    case Kind::Internal:
      return tuple("Internal", base::redacted_error_text(std::get<base::DynError>(payload_)));
  }
  return {};
}

std::string retry_receipt_failure_line(std::string_view message_id, std::string_view reason,
                                       const StanzaResponseError& error) {
  std::string out = "Failed to send retry receipt for message ";
  binary::append_redacted_id(out, message_id);
  out += " [";
  out.append(reason);
  out += "]: ";
  out += error.debug_string();
  return out;
}

// ---- StanzaBuildError ----

StanzaBuildError StanzaBuildError::missing_attribute(base::StaticText name) {
  StanzaBuildError e(Kind::MissingAttribute);
  e.payload_ = name.view();
  return e;
}
StanzaBuildError::StanzaBuildError(ClientError error) : kind_(Kind::Client), payload_(std::move(error)) {}

std::string StanzaBuildError::message() const {
  switch (kind_) {
    case Kind::MissingAttribute:
      return fmt::format("stanza is missing required '{}' attribute", std::get<std::string_view>(payload_));
    case Kind::MissingLocalIdentity:
      return "the local device identity is unavailable";
    case Kind::UnsupportedStanzaClass:
      return "the stanza class does not support this response";
    case Kind::EncodeFailed:
      return "failed to encode stanza response";
    case Kind::Client:
      return std::get<ClientError>(payload_).message();
  }
  return {};
}

std::string StanzaBuildError::debug_string() const {
  switch (kind_) {
    case Kind::MissingAttribute:
      return tuple("MissingAttribute", base::quoted(std::get<std::string_view>(payload_)));
    case Kind::MissingLocalIdentity:
      return "MissingLocalIdentity";
    case Kind::UnsupportedStanzaClass:
      return "UnsupportedStanzaClass";
    case Kind::EncodeFailed:
      return "EncodeFailed";
    case Kind::Client:
      return tuple("Client", std::get<ClientError>(payload_).debug_string());
  }
  return {};
}

base::ErrorRef StanzaBuildError::source() const noexcept {
  if (kind_ == Kind::Client) return base::ErrorRef::of(std::get<ClientError>(payload_));
  return {};
}

// ---- NackReason ----

namespace {

struct NackRow {
  std::string_view name;
  std::uint32_t code;
};

constexpr std::array<NackRow, 16> kNackRows{{
    {"UnsupportedMessage", 415},
    {"StaleGroupAddressingMode", 421},
    {"NewChatMessagesCapped", 475},
    {"ParsingError", 487},
    {"UnrecognizedStanza", 488},
    {"UnrecognizedStanzaClass", 489},
    {"UnrecognizedStanzaType", 490},
    {"InvalidProtobuf", 491},
    {"InvalidHostedCompanionStanza", 493},
    {"MissingMessageSecret", 495},
    {"SignalErrorOldCounter", 496},
    {"MessageDeletedOnPeer", 499},
    {"UnhandledError", 500},
    {"UnsupportedAdminRevoke", 550},
    {"UnsupportedLIDGroup", 551},
    {"DBOperationFailed", 552},
}};

}  // namespace

std::uint32_t NackReason::code() const noexcept {
  const auto i = static_cast<std::size_t>(kind_);
  return i < kNackRows.size() ? kNackRows[i].code : unknown_code_;
}

std::string NackReason::debug_string() const {
  const auto i = static_cast<std::size_t>(kind_);
  if (i < kNackRows.size()) return std::string(kNackRows[i].name);
  return fmt::format("Unknown({})", unknown_code_);
}

// ---- RetryReason ----

namespace {

constexpr std::array<std::string_view, 14> kRetryNames{
    "UnknownError",
    "NoSession",
    "InvalidKey",
    "InvalidKeyId",
    "InvalidMessage",
    "InvalidSignature",
    "FutureMessage",
    "BadMac",
    "InvalidSession",
    "InvalidMsgKey",
    "BadBroadcastEphemeralSetting",
    "UnknownCompanionNoPrekey",
    "AdvFailure",
    "StatusRevokeDelay",
};

}  // namespace

std::string_view debug_string(RetryReason r) noexcept { return name_at(kRetryNames, static_cast<std::size_t>(r)); }

std::optional<std::string> retry_error_attribute(RetryReason r) {
  if (r == RetryReason::UnknownError) return std::nullopt;
  return std::to_string(static_cast<unsigned>(r));
}

// ---- ReceiptType ----

namespace {

struct ReceiptRow {
  std::string_view name;
  std::string_view wire;
};

constexpr std::array<ReceiptRow, 13> kReceiptRows{{
    {"Delivered", "delivery"},
    {"Sent", "sent"},
    {"Sender", "sender"},
    {"Retry", "retry"},
    {"EncRekeyRetry", "enc_rekey_retry"},
    {"Read", "read"},
    {"ReadSelf", "read-self"},
    {"Played", "played"},
    {"PlayedSelf", "played-self"},
    {"ServerError", "server-error"},
    {"Inactive", "inactive"},
    {"PeerMsg", "peer_msg"},
    {"HistorySync", "hist_sync"},
}};

}  // namespace

ReceiptType ReceiptType::from_wire_name(std::string_view name) {
  for (std::size_t i = 0; i < kReceiptRows.size(); ++i) {
    if (kReceiptRows[i].wire == name) return ReceiptType(static_cast<Kind>(i));
  }
  return other(std::string(name));
}

std::string_view ReceiptType::wire_name() const noexcept {
  const auto i = static_cast<std::size_t>(kind_);
  return i < kReceiptRows.size() ? kReceiptRows[i].wire : std::string_view(other_);
}

std::string ReceiptType::debug_string() const {
  const auto i = static_cast<std::size_t>(kind_);
  if (i < kReceiptRows.size()) return std::string(kReceiptRows[i].name);
  return tuple("Other", base::quoted(other_));
}

// ---- HistorySyncError ----

HistorySyncError::HistorySyncError(base::IoError e) : HistorySyncError(Kind::DecompressionError, std::move(e)) {}
HistorySyncError::HistorySyncError(message_schema::DecodeError e) : HistorySyncError(Kind::ProtobufDecodeError, e) {}
HistorySyncError HistorySyncError::malformed_protobuf(std::string text) {
  return HistorySyncError(Kind::MalformedProtobuf, std::move(text));
}
HistorySyncError HistorySyncError::unread_conversations() {
  return HistorySyncError(Kind::UnreadConversations, std::monostate{});
}

std::string HistorySyncError::debug_string() const {
  switch (kind_) {
    case Kind::DecompressionError:
      return tuple("DecompressionError", std::get<base::IoError>(payload_).debug_string());
    case Kind::ProtobufDecodeError:
      return tuple("ProtobufDecodeError", base::quoted(std::get<message_schema::DecodeError>(payload_).message()));
    case Kind::MalformedProtobuf:
      return tuple("MalformedProtobuf", base::quoted(std::get<std::string>(payload_)));
    case Kind::UnreadConversations:
      return "UnreadConversations";
  }
  return {};
}

std::string history_sync_failure_line(const HistorySyncError& e) {
  return "Failed to process HistorySync data: " + e.debug_string();
}

// ---- chat states and message sources ----

std::string_view debug_string(zadazi::types::ChatStateKind kind) noexcept {
  switch (kind) {
    case zadazi::types::ChatStateKind::Composing:
      return "Typing";
    case zadazi::types::ChatStateKind::Recording:
      return "RecordingAudio";
    case zadazi::types::ChatStateKind::Paused:
      return "Idle";
  }
  return "Idle";
}

std::string MessageSource::debug_string() const {
  std::string out;
  if (const auto* group = std::get_if<Group>(&value)) {
    base::DebugStruct(out, "Group")
        .field("from", group->from.debug_string())
        .field("participant", group->participant.debug_string())
        .finish();
  } else {
    base::DebugStruct(out, "User").field("from", std::get<User>(value).from.debug_string()).finish();
  }
  return out;
}

std::string MessageSource::redacted_debug_string() const {
  std::string out;
  if (const auto* group = std::get_if<Group>(&value)) {
    base::DebugStruct(out, "Group")
        .field("from", binary::RedactedJid(group->from).to_string())
        .field("participant", binary::RedactedJid(group->participant).to_string())
        .finish();
  } else {
    base::DebugStruct(out, "User").field("from", binary::RedactedJid(std::get<User>(value).from).to_string()).finish();
  }
  return out;
}

std::string chatstate_received_line(zadazi::types::ChatStateKind kind, const MessageSource& source) {
  return fmt::format("Received chatstate: {} from {}", debug_string(kind), source.redacted_debug_string());
}

// ---- state names of the send and receive paths ----

namespace {

constexpr std::array<std::string_view, 3> kTokenNames{"TcToken", "CsToken", "None"};
constexpr std::array<std::string_view, 4> kPolicyNames{"Managed", "BotOnly", "Full", "Disabled"};
constexpr std::array<std::string_view, 4> kUnavailableNames{"Unknown", "ViewOnce", "Hosted", "Bot"};

}  // namespace

std::string_view debug_string(PrivacyTokenKind k) noexcept { return name_at(kTokenNames, static_cast<std::size_t>(k)); }

PrivacyTokenKind choose_privacy_token(bool tc_token_held, bool cs_token_available, bool cs_token_enabled) noexcept {
  if (tc_token_held) return PrivacyTokenKind::TcToken;
  if (cs_token_available && cs_token_enabled) return PrivacyTokenKind::CsToken;
  return PrivacyTokenKind::None;
}

std::string_view debug_string(MsgSecretPolicy p) noexcept { return name_at(kPolicyNames, static_cast<std::size_t>(p)); }

std::string_view debug_string(UnavailableType t) noexcept {
  return name_at(kUnavailableNames, static_cast<std::size_t>(t));
}

UnavailableType classify_unavailable(bool has_bot_child, bool hosted, std::optional<std::string_view> type) noexcept {
  if (has_bot_child) return UnavailableType::Bot;
  if (hosted) return UnavailableType::Hosted;
  if (type == "view_once") return UnavailableType::ViewOnce;
  return UnavailableType::Unknown;
}

}  // namespace orvalis::client
