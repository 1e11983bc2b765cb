#include "zadazi/iq/iq_errors.h"

#include <gtest/gtest.h>

#include "zadazi/base/dyn_error.h"
#include "zadazi/iq/mex_error.h"
#include "zadazi/iq/node_parse_error.h"
#include "zadazi/iq/reply_failures.h"
#include "zadazi/iq/usync_errors.h"

namespace zadazi::iq {
namespace {

using base::DynError;
using base::ErrorRef;
using binary::Node;
using binary::NodeBuilder;

std::string server_text(std::string_view text) {
  std::string out;
  append_server_text(out, text);
  return out;
}

TEST(ServerTextTest, NumbersWordsAndLengthsOnly) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"rate-overlimit", "rate-overlimit"},
      {"item-not-found", "item-not-found"},
      {"bad-request", "bad-request"},
      {"auth", "auth"},
      {"account 4915551234 is banned", "other(len=28)"},
      {"+0429", "429"},
      {"65535", "65535"},
      {"65536", "other(len=5)"},
      {"-77", "other(len=3)"},
      {"+", "other(len=1)"},
      {"", "empty"},
      {"Malformed error response", "other(len=24)"},
  };
  for (const auto& c : cases) EXPECT_EQ(server_text(c.in), c.want) << c.in;
}

TEST(IqWaitErrorTest, EveryKindWithItsTexts) {
  Node stream_error = NodeBuilder("stream:error").attrs({{"code", "515"}}).build();
  struct Case {
    IqWaitError error;
    std::string message, debug;
  } cases[] = {
      {IqWaitError::Kind::Timeout, "IQ request timed out", "Timeout"},
      {IqWaitError::Kind::NotConnected, "client is not connected", "NotConnected"},
      {IqWaitError::disconnected(stream_error),
       "received disconnect node during IQ wait: " + binary::node_log_summary(binary::NodeView(stream_error)),
       "Disconnected(" + binary::node_log_summary(binary::NodeView(stream_error)) + ")"},
      {IqWaitError::server_error({429, "bad-request", "wait", 30}),
       "received a server error response: code=429, text=bad-request, class=Some(wait), backoff=Some(30)",
       "ServerError { code: 429, text: bad-request, error_type: Some(wait), backoff: Some(30) }"},
      {IqWaitError::server_error({0, "", std::nullopt, std::nullopt}),
       "received a server error response: code=0, text=empty, class=None, backoff=None",
       "ServerError { code: 0, text: empty, error_type: None, backoff: None }"},
      {IqWaitError::unexpected_response_type("get"), "received unexpected IQ response type: Some(get)",
       "UnexpectedResponseType { got: Some(get) }"},
      {IqWaitError::unexpected_response_type(std::nullopt), "received unexpected IQ response type: None",
       "UnexpectedResponseType { got: None }"},
      {IqWaitError::Kind::InternalChannelClosed, "internal channel closed unexpectedly", "InternalChannelClosed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    ErrorRef r = ErrorRef::of(c.error);
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(r.debug_string(), c.debug);
    EXPECT_FALSE(r.source());
    // One of the protocol's own errors: the redacted form is its message.
    EXPECT_EQ(base::redacted_error_text(r), c.message);
    DynError d = c.error;
    EXPECT_EQ(d.message(), c.message);
  }
  // The node text never carries the attribute values of the stanza.
  Node secret = NodeBuilder("stream:error").attrs({{"text", "4915551234"}}).build();
  EXPECT_EQ(IqWaitError::disconnected(secret).message().find("4915551234"), std::string::npos);
}

TEST(ServerErrorCodeTest, MessageAndDebug) {
  ServerErrorCode e{406, "not-acceptable", std::nullopt, 5};
  DynError d = e;
  EXPECT_EQ(d.message(), "server error: code=406, text=not-acceptable, class=None, backoff=Some(5)");
  EXPECT_EQ(d.structure_string(),
            "ServerErrorCode { code: 406, text: not-acceptable, error_type: None, backoff: Some(5) }");
  EXPECT_EQ(base::find_in_chain<ServerErrorCode>(d)->code, 406);
}

TEST(ParseIqResponseTest, Classification) {
  auto error_reply = [](std::vector<std::pair<std::string, std::string>> error_attrs) {
    return NodeBuilder("iq")
        .attrs({{"type", "error"}, {"id", "1"}})
        .children({NodeBuilder("error").attrs(std::move(error_attrs)).build()})
        .build();
  };
  struct Case {
    const char* name;
    Node reply;
    bool ok;
    IqWaitError::Kind kind;
    ServerErrorCode server;
    std::optional<std::string> got;
  } cases[] = {
      {"result", NodeBuilder("iq").attrs({{"type", "result"}}).build(), true, {}, {}, {}},
      {"stream error", NodeBuilder("stream:error").build(), false, IqWaitError::Kind::Disconnected, {}, {}},
      {"stream end", NodeBuilder("xmlstreamend").build(), false, IqWaitError::Kind::Disconnected, {}, {}},
      {"error with all fields",
       error_reply({{"code", "429"}, {"text", "rate-overlimit"}, {"type", "wait"}, {"backoff", "60"}}),
       false,
       IqWaitError::Kind::ServerError,
       {429, "rate-overlimit", "wait", 60},
       {}},
      {"error without fields", error_reply({}), false, IqWaitError::Kind::ServerError, {0, "", {}, {}}, {}},
      {"error with bad numbers",
       error_reply({{"code", "x1"}, {"backoff", "-4"}}),
       false,
       IqWaitError::Kind::ServerError,
       {0, "", {}, {}},
       {}},
      {"error without child",
       NodeBuilder("iq").attrs({{"type", "error"}}).build(),
       false,
       IqWaitError::Kind::ServerError,
       {0, "Malformed error response", {}, {}},
       {}},
      {"get",
       NodeBuilder("iq").attrs({{"type", "get"}}).build(),
       false,
       IqWaitError::Kind::UnexpectedResponseType,
       {},
       "get"},
      {"no type", NodeBuilder("iq").build(), false, IqWaitError::Kind::UnexpectedResponseType, {}, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_iq_response(std::move(c.reply));
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) continue;
    EXPECT_EQ(r.error().kind(), c.kind);
    if (c.kind == IqWaitError::Kind::ServerError) {
      EXPECT_EQ(r.error().server(), c.server);
    }
    if (c.kind == IqWaitError::Kind::UnexpectedResponseType) {
      EXPECT_EQ(r.error().got(), c.got);
    }
  }
  // The malformed text goes through the length rule.
  auto malformed = parse_iq_response(NodeBuilder("iq").attrs({{"type", "error"}}).build());
  EXPECT_EQ(malformed.error().message(),
            "received a server error response: code=0, text=other(len=24), class=None, backoff=None");
}

TEST(NodeParseErrorTest, Texts) {
  DynError child = NodeParseError::missing_child("list");
  EXPECT_EQ(child.message(), "<list> child not found");
  EXPECT_EQ(child.structure_string(), "MissingChild { tag: \"list\" }");
  DynError attr = NodeParseError::missing_attribute("jid");
  EXPECT_EQ(attr.message(), "missing required attribute jid");
  EXPECT_EQ(attr.structure_string(), "MissingAttribute { name: \"jid\" }");
}

TEST(MexFatalErrorTest, Texts) {
  DynError e = MexFatalError{"GroupsQuery", 500, "Persisted query not found"};
  EXPECT_EQ(e.message(), "MEX fatal error (query=GroupsQuery, code=500): Persisted query not found");
  EXPECT_EQ(e.structure_string(),
            "MexFatalError { query: \"GroupsQuery\", code: 500, message: \"Persisted query not found\" }");
}

TEST(UsyncQueryErrorTest, EveryKindWithItsTexts) {
  using K = UsyncQueryError::Kind;
  struct Case {
    UsyncQueryError error;
    std::string_view message, debug;
  } cases[] = {
      {K::NoProtocols, "a USync query must contain at least one protocol", "NoProtocols"},
      {K::NoUsers, "a USync query must contain at least one user", "NoUsers"},
      {UsyncQueryError::duplicate_protocol(UsyncProtocolKind::Devices), "duplicate USync protocol: devices",
       "DuplicateProtocol(devices)"},
      {K::EmptyFeatureList, "the USync feature protocol requires at least one feature", "EmptyFeatureList"},
      {UsyncQueryError::at_user(K::UserWithoutIdentity, 0), "USync user at index 0 has no identity",
       "UserWithoutIdentity { index: 0 }"},
      {UsyncQueryError::invalid_user_jid(2, "no server"), "USync user at index 2 has an invalid JID: no server",
       "InvalidUserJid { index: 2, reason: \"no server\" }"},
      {UsyncQueryError::at_user(K::NonPnJid, 1), "USync user at index 1 has a non-PN pn_jid value",
       "NonPnJid { index: 1 }"},
      {UsyncQueryError::at_user(K::EmptyPhoneNumber, 3), "USync user at index 3 has an empty phone number",
       "EmptyPhoneNumber { index: 3 }"},
      {UsyncQueryError::at_user(K::InvalidPhoneNumber, 4), "USync user at index 4 has an invalid phone number",
       "InvalidPhoneNumber { index: 4 }"},
      {UsyncQueryError::at_user(K::EmptyUsername, 5), "USync user at index 5 has an empty username",
       "EmptyUsername { index: 5 }"},
      {UsyncQueryError::at_user(K::PinWithoutUsername, 6),
       "USync user at index 6 has a username pin without a username", "PinWithoutUsername { index: 6 }"},
      {UsyncQueryError::at_user(K::NonLidKnownLid, 7), "USync user at index 7 has a non-LID known_lid value",
       "NonLidKnownLid { index: 7 }"},
      {UsyncQueryError::at_user(K::EmptyDeviceHash, 8), "USync user at index 8 has an empty device hash",
       "EmptyDeviceHash { index: 8 }"},
      {UsyncQueryError::at_user(K::ConflictingContactInputs, 9), "USync user at index 9 has conflicting contact inputs",
       "ConflictingContactInputs { index: 9 }"},
      {UsyncQueryError::at_user(K::ContactInputWithoutProtocol, 10),
       "USync user at index 10 has contact input without the contact protocol",
       "ContactInputWithoutProtocol { index: 10 }"},
      {UsyncQueryError::at_user(K::DeviceSyncWithoutProtocol, 11),
       "USync user at index 11 has device sync input without the devices protocol",
       "DeviceSyncWithoutProtocol { index: 11 }"},
      {UsyncQueryError::at_user(K::TrustedContactTokenWithoutStatus, 12),
       "USync user at index 12 has a trusted-contact token without the status protocol",
       "TrustedContactTokenWithoutStatus { index: 12 }"},
      {UsyncQueryError::at_user(K::PersonaIdWithoutBot, 13),
       "USync user at index 13 has a persona ID without the bot protocol", "PersonaIdWithoutBot { index: 13 }"},
      {UsyncQueryError::at_user(K::UnusedKnownLid, 14),
       "USync user at index 14 has a known LID unused by the selected protocols", "UnusedKnownLid { index: 14 }"},
      {K::EmptySid, "USync sid must not be empty", "EmptySid"},
  };
  static_assert(std::size(cases) == static_cast<std::size_t>(K::EmptySid) + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    DynError d = c.error;
    EXPECT_EQ(d.message(), c.message);
    EXPECT_EQ(d.structure_string(), c.debug);
    EXPECT_FALSE(d.view().source());
  }
}

TEST(UsernameQueryErrorTest, LengthsAndWrappedQueries) {
  struct Case {
    std::size_t length;
    bool accepted;
  } cases[] = {{0, false}, {2, false}, {3, true}, {35, true}, {36, false}};
  for (const auto& c : cases) {
    auto r = check_username_length(std::string(c.length, 'u'));
    EXPECT_EQ(r.has_value(), c.accepted) << c.length;
  }
  EXPECT_EQ(check_username_length("ab").error().message(),
            "username length 2 is outside the 3..=35 the server accepts");

  DynError wrapped = UsernameQueryError::invalid_query(UsyncQueryError::Kind::EmptySid);
  EXPECT_EQ(wrapped.message(), "the username query is not a valid usync query: USync sid must not be empty");
  EXPECT_EQ(wrapped.alternate(),
            "the username query is not a valid usync query: USync sid must not be empty: USync sid must not be empty");
  EXPECT_NE(base::find_in_chain<UsyncQueryError>(wrapped), nullptr);
}

TEST(ReplyFailuresTest, Texts) {
  struct Case {
    DynError error;
    std::string_view text;
  } cases[] = {
      {block_list_entry_without_jid(), "missing required attribute 'jid'"},
      {invalid_group_jid(binary::JidError::invalid_format("no server")),
       "invalid group jid: Invalid JID format: no server"},
      {invalid_token_timestamp("12x", binary::IntErrorKind::InvalidDigit),
       "invalid timestamp '12x': invalid digit found in string"},
      {usync_missing_attribute("user", "jid"), "<user> is missing required 'jid' attribute"},
      {usync_missing_child("usync", "list"), "<usync> is missing required <list> child"},
      {key_index_timestamp_out_of_range(9223372036854775808ull),
       "key-index-list 'ts' value 9223372036854775808 exceeds i64::MAX"},
      {device_key_index_out_of_range(4294967296ull), "device 'key-index' value 4294967296 exceeds u32::MAX"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_FALSE(c.error.view().source());  // the described error is dropped after formatting
  }
  EXPECT_EQ(block_list_entry_without_jid().downcast_ref<std::string>(), nullptr);  // static text
}

}  // namespace
}  // namespace zadazi::iq
