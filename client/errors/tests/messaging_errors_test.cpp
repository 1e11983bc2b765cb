#include "orvalis/errors/messaging_errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace orvalis::client {
namespace {

namespace base = zadazi::base;
namespace binary = zadazi::binary;
using zadazi::send::FanoutError;

struct OpRow {
  std::string_view name;
  std::function<MessageOpError()> make;
  MessageOpError::Kind kind;
  std::string_view text;
  std::string_view debug;
  std::string_view source_text;  // empty: no source
};

TEST(MessageOpError, EveryKindWithItsTextDebugFormAndSource) {
  const std::vector<OpRow> rows = {
      {"ref", [] { return MessageOpError(binary::MessageRefError::NotFromMe); }, MessageOpError::Kind::MessageRef,
       "this operation requires a message sent by us", "MessageRef(NotFromMe)",
       "this operation requires a message sent by us"},
      {"secret", [] { return MessageOpError(store::InvalidMessageSecret(16)); }, MessageOpError::Kind::InvalidSecret,
       "message secret must be 32 bytes, got 16", "InvalidSecret(InvalidMessageSecret { actual: 16 })",
       "message secret must be 32 bytes, got 16"},
      {"client", [] { return MessageOpError(ClientError::not_connected()); }, MessageOpError::Kind::Client,
       "client is not connected", "Client(NotConnected)", "client is not connected"},
      {"not logged in", [] { return MessageOpError::not_logged_in(); }, MessageOpError::Kind::NotLoggedIn,
       "client is not logged in", "NotLoggedIn", ""},
      {"iq", [] { return MessageOpError(IqError::timeout()); }, MessageOpError::Kind::Iq,
       "IQ request failed: IQ request timed out", "Iq(Timeout)", "IQ request timed out"},
      {"request", [] { return MessageOpError::invalid_request("edit window closed"); },
       MessageOpError::Kind::InvalidRequest, "invalid send request: edit window closed",
       "InvalidRequest(\"edit window closed\")", ""},
      {"unresolved", [] { return MessageOpError(FanoutError::unresolved()); }, MessageOpError::Kind::NoRecipientDevice,
       "no device resolved for the recipient", "NoRecipientDevice(Unresolved)", "no device resolved for the recipient"},
      {"primary", [] { return MessageOpError(PrimaryDeviceRejected{401}); },
       MessageOpError::Kind::PrimaryDeviceRejected, "the server rejected the primary device with code 401",
       "PrimaryDeviceRejected(PrimaryDeviceRejected { code: 401 })",
       "the server rejected the primary device with code 401"},
      {"internal", [] { return MessageOpError(base::add_context("building the edit", base::make_error("bad key"))); },
       MessageOpError::Kind::Internal, "building the edit", "Internal(external error: external error)",
       "building the edit"},
  };
  for (const OpRow& row : rows) {
    SCOPED_TRACE(row.name);
    const MessageOpError e = row.make();
    EXPECT_EQ(e.kind(), row.kind);
    EXPECT_EQ(e.message(), row.text);
    EXPECT_EQ(e.debug_string(), row.debug);
    if (row.source_text.empty()) {
      EXPECT_FALSE(e.source());
    } else {
      ASSERT_TRUE(e.source());
      EXPECT_EQ(e.source().message(), row.source_text);
    }
    const base::DynError dyn = row.make();
    EXPECT_EQ(dyn.message(), row.text);
  }
}

TEST(MessageOpError, IqRepeatsTheIqMessageInTheChainAndKeepsItFindable) {
  const base::DynError dyn = MessageOpError(IqError::timeout());
  EXPECT_EQ(dyn.alternate(), "IQ request failed: IQ request timed out: IQ request timed out");
  const IqError* iq = base::find_in_chain<IqError>(dyn.view());
  ASSERT_NE(iq, nullptr);
  EXPECT_EQ(iq->kind(), IqError::Kind::Timeout);

  const base::DynError secret = MessageOpError(store::InvalidMessageSecret(7));
  EXPECT_NE(base::find_in_chain<store::InvalidMessageSecret>(secret.view()), nullptr);
}

TEST(StanzaErrors, BuildTextsAndResponseDebugForms) {
  EXPECT_EQ(StanzaBuildError::missing_attribute("id").message(), "stanza is missing required 'id' attribute");
  EXPECT_EQ(StanzaBuildError::missing_attribute("id").debug_string(), "MissingAttribute(\"id\")");
  EXPECT_EQ(StanzaBuildError::missing_local_identity().message(), "the local device identity is unavailable");
  EXPECT_EQ(StanzaBuildError::unsupported_stanza_class().message(), "the stanza class does not support this response");
  EXPECT_EQ(StanzaBuildError::encode_failed().message(), "failed to encode stanza response");
  const StanzaBuildError client = ClientError::not_logged_in();
  EXPECT_EQ(client.message(), "client is not logged in");
  EXPECT_TRUE(client.source().is<ClientError>());
  EXPECT_FALSE(StanzaBuildError::encode_failed().source());

  struct Row {
    StanzaResponseError error;
    std::string_view debug;
  };
  Row rows[] = {
      {StanzaResponseError::unsupported_stanza_class(), "UnsupportedStanzaClass"},
      {StanzaResponseError::missing_attribute("from"), "MissingAttribute(\"from\")"},
      {StanzaResponseError::missing_local_identity(), "MissingLocalIdentity"},
      {StanzaResponseError::invalid_stanza(), "InvalidStanza"},
      {StanzaResponseError::client(ClientError::not_connected()), "Client(NotConnected)"},
      {StanzaResponseError::internal(base::make_error("user 4915112345678")), "Internal(external error)"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.error.debug_string(), row.debug);
  const std::string line = retry_receipt_failure_line("3EB0ABCDEF", "attempt 2", StanzaResponseError::invalid_stanza());
  EXPECT_TRUE(line.starts_with("Failed to send retry receipt for message ")) << line;
  EXPECT_TRUE(line.ends_with(" [attempt 2]: InvalidStanza")) << line;
  EXPECT_EQ(line.find("3EB0ABCDEF"), std::string::npos) << "message ids are written redacted: " << line;
}

TEST(NackReason, CodesAndNames) {
  struct Row {
    NackReason reason;
    std::uint32_t code;
    std::string_view name;
  };
  using K = NackReason::Kind;
  const Row rows[] = {
      {K::UnsupportedMessage, 415, "UnsupportedMessage"},
      {K::StaleGroupAddressingMode, 421, "StaleGroupAddressingMode"},
      {K::NewChatMessagesCapped, 475, "NewChatMessagesCapped"},
      {K::ParsingError, 487, "ParsingError"},
      {K::UnrecognizedStanza, 488, "UnrecognizedStanza"},
      {K::UnrecognizedStanzaClass, 489, "UnrecognizedStanzaClass"},
      {K::UnrecognizedStanzaType, 490, "UnrecognizedStanzaType"},
      {K::InvalidProtobuf, 491, "InvalidProtobuf"},
      {K::InvalidHostedCompanionStanza, 493, "InvalidHostedCompanionStanza"},
      {K::MissingMessageSecret, 495, "MissingMessageSecret"},
      {K::SignalErrorOldCounter, 496, "SignalErrorOldCounter"},
      {K::MessageDeletedOnPeer, 499, "MessageDeletedOnPeer"},
      {K::UnhandledError, 500, "UnhandledError"},
      {K::UnsupportedAdminRevoke, 550, "UnsupportedAdminRevoke"},
      {K::UnsupportedLIDGroup, 551, "UnsupportedLIDGroup"},
      {K::DBOperationFailed, 552, "DBOperationFailed"},
      {NackReason::unknown(479), 479, "Unknown(479)"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(rows[i].reason.kind()), i) << rows[i].name;
    EXPECT_EQ(rows[i].reason.code(), rows[i].code) << rows[i].name;
    EXPECT_EQ(rows[i].reason.debug_string(), rows[i].name);
  }
}

TEST(RetryReason, CodeIsThePositionAndUnknownErrorSendsNoAttribute) {
  const std::string_view names[] = {"UnknownError",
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
                                    "StatusRevokeDelay"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const auto r = static_cast<RetryReason>(i);
    EXPECT_EQ(debug_string(r), names[i]);
    if (i == 0) {
      EXPECT_FALSE(retry_error_attribute(r).has_value());
    } else {
      EXPECT_EQ(retry_error_attribute(r), std::to_string(i)) << names[i];
    }
  }
  EXPECT_EQ(retry_error_attribute(RetryReason::BadMac), "7");
  EXPECT_EQ(retry_error_attribute(RetryReason::StatusRevokeDelay), "13");
}

TEST(ReceiptType, WireNamesBothWaysAndOtherUnchanged) {
  struct Row {
    ReceiptType::Kind kind;
    std::string_view wire;
    std::string_view name;
  };
  using K = ReceiptType::Kind;
  const Row rows[] = {
      {K::Delivered, "delivery", "Delivered"},
      {K::Sent, "sent", "Sent"},
      {K::Sender, "sender", "Sender"},
      {K::Retry, "retry", "Retry"},
      {K::EncRekeyRetry, "enc_rekey_retry", "EncRekeyRetry"},
      {K::Read, "read", "Read"},
      {K::ReadSelf, "read-self", "ReadSelf"},
      {K::Played, "played", "Played"},
      {K::PlayedSelf, "played-self", "PlayedSelf"},
      {K::ServerError, "server-error", "ServerError"},
      {K::Inactive, "inactive", "Inactive"},
      {K::PeerMsg, "peer_msg", "PeerMsg"},
      {K::HistorySync, "hist_sync", "HistorySync"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(rows[i].kind), i) << rows[i].name;
    const ReceiptType t(rows[i].kind);
    EXPECT_EQ(t.wire_name(), rows[i].wire);
    EXPECT_EQ(t.debug_string(), rows[i].name);
    EXPECT_EQ(ReceiptType::from_wire_name(rows[i].wire), t);
  }
  for (std::string_view odd : {"Read", "delivered", "", "read-self "}) {
    const ReceiptType t = ReceiptType::from_wire_name(odd);
    EXPECT_EQ(t.kind(), K::Other) << odd;
    EXPECT_EQ(t.wire_name(), odd);
  }
  EXPECT_EQ(ReceiptType::other("x\"y").debug_string(), "Other(\"x\\\"y\")");
}

TEST(HistorySyncError, DebugFormsInTheFailureLine) {
  EXPECT_EQ(history_sync_failure_line(HistorySyncError::unread_conversations()),
            "Failed to process HistorySync data: UnreadConversations");
  EXPECT_EQ(HistorySyncError::malformed_protobuf("no conversations").debug_string(),
            "MalformedProtobuf(\"no conversations\")");
  const HistorySyncError decode = message_schema::DecodeError::of(message_schema::DecodeErrorKind::UnexpectedEnd);
  EXPECT_TRUE(decode.debug_string().starts_with("ProtobufDecodeError(\"")) << decode.debug_string();
  EXPECT_EQ(decode.kind(), HistorySyncError::Kind::ProtobufDecodeError);
  const HistorySyncError io = base::IoError(base::IoErrorKind::InvalidData, "corrupt deflate stream");
  EXPECT_EQ(io.kind(), HistorySyncError::Kind::DecompressionError);
  EXPECT_TRUE(io.debug_string().starts_with("DecompressionError(")) << io.debug_string();
}

const binary::Jid& group_from(const MessageSource& s) { return std::get<MessageSource::Group>(s.value).from; }

TEST(ChatState, NamesAndSourcesInTheReceivedLine) {
  using zadazi::types::ChatStateKind;
  EXPECT_EQ(debug_string(ChatStateKind::Composing), "Typing");
  EXPECT_EQ(debug_string(ChatStateKind::Recording), "RecordingAudio");
  EXPECT_EQ(debug_string(ChatStateKind::Paused), "Idle");

  const MessageSource user{MessageSource::User{binary::Jid("123", binary::JidServer::Lid, 0, 2)}};
  EXPECT_EQ(user.debug_string(),
            "User { from: Jid { user: \"123\", server: Lid, agent: 0, device: 2, integrator: 0 } }");
  // The log line writes the addresses redacted: a contact's phone number never reaches the log.
  const binary::Jid phone("15551234567", binary::JidServer::Pn);
  const std::string line = chatstate_received_line(ChatStateKind::Composing, MessageSource{MessageSource::User{phone}});
  EXPECT_EQ(line, "Received chatstate: Typing from User { from: " + binary::RedactedJid(phone).to_string() + " }");
  EXPECT_EQ(line.find("15551234567"), std::string::npos);
  const MessageSource group{
      MessageSource::Group{binary::Jid("g1", binary::JidServer::Group), binary::Jid("7", binary::JidServer::Lid)}};
  EXPECT_EQ(group.debug_string(),
            "Group { from: Jid { user: \"g1\", server: Group, agent: 0, device: 0, integrator: 0 }, participant: Jid "
            "{ user: \"7\", server: Lid, agent: 0, device: 0, integrator: 0 } }");
  EXPECT_EQ(chatstate_received_line(ChatStateKind::Paused, group),
            "Received chatstate: Idle from Group { from: " + binary::RedactedJid(group_from(group)).to_string() +
                ", participant: " + binary::RedactedJid(binary::Jid("7", binary::JidServer::Lid)).to_string() + " }");
}

TEST(StateNames, TokensPoliciesAndUnavailableKinds) {
  EXPECT_EQ(debug_string(PrivacyTokenKind::TcToken), "TcToken");
  EXPECT_EQ(debug_string(PrivacyTokenKind::CsToken), "CsToken");
  EXPECT_EQ(debug_string(PrivacyTokenKind::None), "None");
  struct TokenRow {
    bool tc, cs_available, cs_enabled;
    PrivacyTokenKind kind;
  };
  for (const TokenRow& row :
       {TokenRow{true, true, true, PrivacyTokenKind::TcToken}, TokenRow{true, false, false, PrivacyTokenKind::TcToken},
        TokenRow{false, true, true, PrivacyTokenKind::CsToken}, TokenRow{false, true, false, PrivacyTokenKind::None},
        TokenRow{false, false, true, PrivacyTokenKind::None}}) {
    EXPECT_EQ(choose_privacy_token(row.tc, row.cs_available, row.cs_enabled), row.kind)
        << row.tc << row.cs_available << row.cs_enabled;
  }

  const std::string_view policies[] = {"Managed", "BotOnly", "Full", "Disabled"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(debug_string(static_cast<MsgSecretPolicy>(i)), policies[i]);

  struct UnavailableRow {
    bool bot, hosted;
    std::optional<std::string_view> type;
    UnavailableType kind;
    std::string_view name;
  };
  const UnavailableRow rows[] = {
      {true, true, "view_once", UnavailableType::Bot, "Bot"},
      {false, true, "view_once", UnavailableType::Hosted, "Hosted"},
      {false, false, "view_once", UnavailableType::ViewOnce, "ViewOnce"},
      {false, false, "VIEW_ONCE", UnavailableType::Unknown, "Unknown"},
      {false, false, std::nullopt, UnavailableType::Unknown, "Unknown"},
  };
  for (const UnavailableRow& row : rows) {
    const UnavailableType t = classify_unavailable(row.bot, row.hosted, row.type);
    EXPECT_EQ(t, row.kind) << row.name;
    EXPECT_EQ(debug_string(t), row.name);
  }
}

}  // namespace
}  // namespace orvalis::client
