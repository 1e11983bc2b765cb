#include "orvalis/core/client_error.h"

#include <gtest/gtest.h>

#include <functional>

namespace orvalis::client {
namespace {

namespace base = zadazi::base;
namespace iq = zadazi::iq;
using zadazi::binary::Node;
using zadazi::binary::NodeBuilder;
using zadazi::socket::EncryptSendError;
using zadazi::socket::EncryptSendErrorKind;
using zadazi::socket::SocketError;

EncryptSendError send_error() {
  return EncryptSendError{EncryptSendErrorKind::Transport, base::IoError(base::IoErrorKind::BrokenPipe)};
}
const char* const kSend = "transport error: I/O BrokenPipe (os=None)";

TEST(ClientErrorTest, EveryKindWithItsTextsAndSource) {
  struct Case {
    std::function<ClientError()> make;
    std::string message, debug;
    bool has_source;
  };
  const Case cases[] = {
      {[] { return ClientError::not_connected(); }, "client is not connected", "NotConnected", false},
      {[] { return ClientError::socket(SocketError::socket_closed()); }, "socket error: socket is closed",
       "Socket(SocketClosed)", true},
      {[] { return ClientError::encrypt_send(send_error()); }, std::string("encrypt/send error: ") + kSend,
       "EncryptSend(EncryptSendError { kind: Transport, source: I/O BrokenPipe (os=None) })", true},
      {[] { return ClientError::not_logged_in(); }, "client is not logged in", "NotLoggedIn", false},
      {[] { return ClientError::iq(IqError::timeout()); }, "IQ request failed: IQ request timed out", "Iq(Timeout)",
       true},
      {[] { return ClientError::internal(base::IoError(base::IoErrorKind::Other, "secret at /home/u")); },
       "internal client error: I/O Other (os=None)", "Internal(I/O Other (os=None))", true},
  };
  for (const auto& c : cases) {
    ClientError e = c.make();
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.debug_string(), c.debug);
    EXPECT_EQ(static_cast<bool>(e.source()), c.has_source) << c.message;
    base::DynError dyn = c.make();
    EXPECT_EQ(dyn.message(), c.message);
  }
}

TEST(ClientErrorTest, AlternateDisplayRepeatsEachWrappedMessage) {
  base::DynError e = ClientError::iq(IqError::socket(SocketError::socket_closed()));
  EXPECT_EQ(e.alternate(),
            "IQ request failed: socket error: socket is closed: socket error: socket is closed: socket is closed");
}

TEST(IqErrorTest, EveryKindWithItsTexts) {
  const Node stream_end = NodeBuilder("xmlstreamend").build();
  const std::string summary = zadazi::binary::node_log_summary(zadazi::binary::NodeView(stream_end));
  auto reply = std::make_shared<const Node>(NodeBuilder("iq").attrs({{"type", "error"}}).build());
  struct Case {
    std::function<IqError()> make;
    IqError::Kind kind;
    std::string message;
    bool has_source;
  };
  const Case cases[] = {
      {[] { return IqError::timeout(); }, IqError::Kind::Timeout, "IQ request timed out", false},
      {[] { return IqError::not_connected(); }, IqError::Kind::NotConnected, "client is not connected", false},
      {[] { return IqError::socket(SocketError::socket_closed()); }, IqError::Kind::Socket,
       "socket error: socket is closed", true},
      {[] { return IqError::encrypt_send(send_error()); }, IqError::Kind::EncryptSend,
       std::string("encrypted send pipeline failed: ") + kSend, true},
      {[] { return IqError::client_state(ClientError::not_logged_in()); }, IqError::Kind::ClientState,
       "client state prevented send: client is not logged in", true},
      {[&] { return IqError::from_wait(iq::IqWaitError::disconnected(stream_end)); }, IqError::Kind::Disconnected,
       "received disconnect node during IQ wait: " + summary, false},
      {[&] { return IqError::from_wait(iq::IqWaitError::server_error({429, "rate-overlimit", "wait", 30}), reply); },
       IqError::Kind::ServerError,
       "received a server error response: code=429, text=rate-overlimit, class=Some(wait), backoff=Some(30)", false},
      {[] { return IqError::from_wait(iq::IqWaitError::unexpected_response_type("get")); },
       IqError::Kind::UnexpectedResponseType, "received unexpected IQ response type: Some(get)", false},
      {[] { return IqError::from_wait(iq::IqWaitError::Kind::InternalChannelClosed); },
       IqError::Kind::InternalChannelClosed, "internal channel closed unexpectedly", false},
      {[] { return IqError::unclassified(iq::IqWaitError::Kind::Timeout); }, IqError::Kind::Unclassified,
       "unclassified IQ error: IQ request timed out", true},
      {[] { return IqError::encode_error(base::IoError(base::IoErrorKind::InvalidData, "bad 15551234567")); },
       IqError::Kind::EncodeError, "failed to encode IQ request: I/O InvalidData (os=None)", true},
      {[] { return IqError::parse_error(base::make_error("reply from 15551234567 lacks a child")); },
       IqError::Kind::ParseError, "failed to parse IQ response: external error", true},
  };
  for (const auto& c : cases) {
    IqError e = c.make();
    EXPECT_EQ(e.kind(), c.kind) << c.message;
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(static_cast<bool>(e.source()), c.has_source) << c.message;
  }
  IqError server = IqError::from_wait(iq::IqWaitError::server_error({429, "x", std::nullopt, std::nullopt}), reply);
  EXPECT_EQ(server.response(), reply);
  EXPECT_TRUE(server.debug_string().starts_with("ServerError { code: 429, text: other(len=1)")) << server.debug_string();
  EXPECT_NE(server.debug_string().find(", response: <iq"), std::string::npos) << server.debug_string();
  EXPECT_EQ(IqError::client_state(ClientError::not_logged_in()).debug_string(), "ClientState(NotLoggedIn)");
}

TEST(IqErrorTest, DuplicateRequestIdNeverShowsTheId) {
  IqError a = IqError::duplicate_request_id("3EB0C0FFEE15551234567");
  IqError b = IqError::duplicate_request_id("3EB0C0FFEE15551234567");
  EXPECT_EQ(a.message(), b.message());
  EXPECT_TRUE(a.message().starts_with("IQ request ID is already in flight: id#")) << a.message();
  EXPECT_EQ(a.message().size(), std::string_view("IQ request ID is already in flight: id#").size() + 16);
  EXPECT_EQ(a.message().find("15551234567"), std::string::npos);
  EXPECT_EQ(a.debug_string().find("15551234567"), std::string::npos);
  EXPECT_NE(a.message(), IqError::duplicate_request_id("other").message());
}

TEST(IqErrorTest, SendFailuresMapToTheirNamesakes) {
  EXPECT_EQ(IqError::from_send_failure(ClientError::not_connected()).kind(), IqError::Kind::NotConnected);
  IqError socket = IqError::from_send_failure(ClientError::socket(SocketError::socket_closed()));
  EXPECT_EQ(socket.kind(), IqError::Kind::Socket);
  EXPECT_EQ(socket.message(), "socket error: socket is closed");
  IqError send = IqError::from_send_failure(ClientError::encrypt_send(send_error()));
  EXPECT_EQ(send.kind(), IqError::Kind::EncryptSend);
  EXPECT_TRUE(send.source().is<EncryptSendError>());
  IqError boxed = IqError::from_send_failure(ClientError::not_logged_in());
  EXPECT_EQ(boxed.kind(), IqError::Kind::ClientState);
  ASSERT_NE(boxed.client_error(), nullptr);
  EXPECT_EQ(boxed.client_error()->kind(), ClientError::Kind::NotLoggedIn);
}

TEST(ClassifyIqErrorTest, ServerCodesAndCanonicalTexts) {
  struct Case {
    std::uint16_t code;
    std::string text;
    std::optional<IqErrorKind> want;
  };
  using C = IqErrorKind::Code;
  const Case cases[] = {
      {400, "", IqErrorKind{C::BadRequest}},
      {400, "bad-request", IqErrorKind{C::BadRequest}},
      {403, "forbidden", IqErrorKind{C::Forbidden}},
      {429, "", IqErrorKind{C::RateOverlimit}},
      {429, "rate-overlimit", IqErrorKind{C::RateOverlimit}},
      {429, "slow down", std::nullopt},
      {452, "feature-not-available", IqErrorKind{C::FeatureNotAvailable}},
      {500, "", IqErrorKind{C::InternalServerError}},
      {500, "Internal-server-error", std::nullopt},
      {401, "whatever", IqErrorKind{C::Unknown, 401}},
      {0, "Malformed error response", IqErrorKind{C::Unknown, 0}},
  };
  for (const auto& c : cases) {
    iq::ServerErrorCode server{c.code, c.text, std::nullopt, std::nullopt};
    // Reached through each of the three forms, under wrappers that name the next link as their source.
    IqError wait = IqError::unclassified(iq::IqWaitError::server_error(server));
    EXPECT_EQ(classify_iq_error(base::ErrorRef::of(wait)), c.want) << c.code << " " << c.text;
    ClientError direct = ClientError::iq(IqError::from_wait(iq::IqWaitError::server_error(server)));
    EXPECT_EQ(classify_iq_error(base::ErrorRef::of(direct)), c.want);
    base::DynError detached = base::add_context("uploading pre-keys", iq::ServerErrorCode(server));
    EXPECT_EQ(classify_iq_error(detached.view()), c.want);
  }
  EXPECT_EQ(classify_iq_error(base::ErrorRef::of(IqError::timeout())), std::nullopt);
  EXPECT_EQ((IqErrorKind{C::Unknown, 401}.debug_string()), "Unknown(401)");
  EXPECT_EQ(IqErrorKind{C::RateOverlimit}.debug_string(), "RateOverlimit");
}

}  // namespace
}  // namespace orvalis::client
