#include "orvalis/errors/feature_errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zadazi/binary/node.h"
#include "zadazi/iq/iq_errors.h"
#include "zadazi/iq/mex_error.h"

namespace orvalis::client {
namespace {

namespace base = zadazi::base;
namespace binary = zadazi::binary;
namespace iq = zadazi::iq;
using zadazi::pairing::PairCodeError;

// One row per kind: how to make it, its message and, for the types with the whole interface, the message
// of its source (empty: none).
template <class E>
struct Row {
  std::string_view name;
  std::function<E()> make;
  std::string text;
  std::string source_text = {};
};

TEST(GroupError, EveryKindWithItsTextAndSource) {
  const std::vector<Row<GroupError>> rows = {
      {"iq", [] { return GroupError(IqError::timeout()); }, "IQ request timed out", "IQ request timed out"},
      {"mex", [] { return GroupError(MexError::payload_parsing("no data")); }, "MEX payload parsing error: no data",
       "MEX payload parsing error: no data"},
      {"picture", [] { return GroupError::empty_picture(); },
       "picture data cannot be empty; use remove_profile_picture instead"},
      {"request", [] { return GroupError::invalid_request("subject too long"); },
       "invalid group request: subject too long"},
      {"conflict", [] { return GroupError::description_conflict(); },
       "the group description changed since it was read"},
      {"internal", [] { return GroupError(base::add_context("loading participants", base::make_error("gone"))); },
       "loading participants", "loading participants"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const GroupError e = row.make();
    EXPECT_EQ(e.message(), row.text);
    EXPECT_EQ(static_cast<bool>(e.source()), !row.source_text.empty());
    if (e.source()) {
      EXPECT_EQ(e.source().message(), row.source_text);
    }
    const base::DynError dyn = row.make();
    EXPECT_EQ(dyn.message(), row.text);
  }
  const base::DynError iq = GroupError(IqError::timeout());
  EXPECT_EQ(iq.alternate(), "IQ request timed out: IQ request timed out") << "the source repeats the IQ message";
  EXPECT_EQ(GroupError(IqError::timeout()).debug_string(), "Iq(Timeout)");
  EXPECT_EQ(GroupError::description_conflict().debug_string(), "DescriptionConflict");
}

TEST(ProfilePictureError, MessagesOnly) {
  const std::vector<Row<ProfilePictureError>> rows = {
      {"iq", [] { return ProfilePictureError(IqError::not_connected()); }, "client is not connected"},
      {"client", [] { return ProfilePictureError(ClientError::not_logged_in()); }, "client is not logged in"},
      {"mex", [] { return ProfilePictureError(MexError(IqError::timeout())); }, "IQ request failed"},
      {"picture", [] { return ProfilePictureError::empty_picture(); },
       "picture data cannot be empty; use remove_profile_picture instead"},
      {"argument", [] { return ProfilePictureError::invalid_argument("not a JPEG"); }, "invalid argument: not a JPEG"},
      {"internal", [] { return ProfilePictureError(base::make_error("resize failed")); }, "resize failed"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.make().message(), row.text) << row.name;
}

TEST(PollAndNewsletterErrors, MessagesOnlyAndTheTwoPictureTexts) {
  const std::vector<Row<PollError>> polls = {
      {"op", [] { return PollError(MessageOpError::not_logged_in()); }, "client is not logged in"},
      {"poll", [] { return PollError::invalid_poll("no options"); }, "invalid poll: no options"},
      {"secret", [] { return PollError(store::InvalidMessageSecret(31)); }, "message secret must be 32 bytes, got 31"},
      {"ref", [] { return PollError(binary::MessageRefError::MissingSender); },
       "the original sender is required for this message"},
      {"login", [] { return PollError::not_logged_in(); }, "client is not logged in"},
      {"crypto", [] { return PollError::crypto(base::add_context("hmac", base::make_error("short key"))); },
       "poll vote crypto failed: hmac"},
  };
  for (const auto& row : polls) EXPECT_EQ(row.make().message(), row.text) << row.name;

  const std::vector<Row<NewsletterError>> channels = {
      {"poll", [] { return NewsletterError(PollError::invalid_poll("x")); }, "invalid poll: x"},
      {"op", [] { return NewsletterError(MessageOpError::invalid_request("y")); }, "invalid send request: y"},
      {"ref", [] { return NewsletterError(binary::MessageRefError::MissingServerMessageId); },
       "the newsletter message has no server message id"},
      {"mex", [] { return NewsletterError(MexError::payload_parsing("z")); }, "MEX payload parsing error: z"},
      {"iq", [] { return NewsletterError(IqError::timeout()); }, "IQ request timed out"},
      {"client", [] { return NewsletterError(ClientError::not_connected()); }, "client is not connected"},
      {"picture", [] { return NewsletterError::empty_picture(); },
       "picture data cannot be empty; use remove_picture instead"},
      {"request", [] { return NewsletterError::invalid_request("empty name"); },
       "invalid newsletter request: empty name"},
      {"not found", [] { return NewsletterError::not_found(binary::Jid("120363", binary::JidServer::Newsletter)); },
       "newsletter not found: 120363@newsletter"},
      {"internal", [] { return NewsletterError(base::make_error("cache closed")); }, "cache closed"},
  };
  for (const auto& row : channels) EXPECT_EQ(row.make().message(), row.text) << row.name;
}

TEST(MexError, EveryKindWithItsTextAndSource) {
  const std::vector<Row<MexError>> rows = {
      {"payload", [] { return MexError::payload_parsing("missing data"); }, "MEX payload parsing error: missing data"},
      {"jid", [] { return MexError(binary::JidError::invalid_format("unknown server (3 bytes)")); },
       "MEX payload contained an invalid JID", "Invalid JID format: unknown server (3 bytes)"},
      {"graphql", [] { return MexError::graphql(400, "bad it's", base::make_error("carrier")); },
       "MEX GraphQL error: code=400, message='bad it's'", "carrier"},
      {"request", [] { return MexError(IqError::timeout()); }, "IQ request failed", "IQ request timed out"},
      {"json", [] { return MexError(zadazi::json::Error(zadazi::json::ErrorKind::Syntax, 3)); }, "JSON error",
       zadazi::json::Error(zadazi::json::ErrorKind::Syntax, 3).message()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const MexError e = row.make();
    EXPECT_EQ(e.message(), row.text);
    EXPECT_EQ(static_cast<bool>(e.source()), !row.source_text.empty());
    if (e.source()) {
      EXPECT_EQ(e.source().message(), row.source_text);
    }
  }
  // The MEX request error says the words alone; the client error adds the IQ message.
  EXPECT_EQ(ClientError::iq(IqError::timeout()).message(), "IQ request failed: IQ request timed out");
}

TEST(MexError, ReaderFailuresAsTheQueryReportsThem) {
  // A GraphQL error: GraphQl over the IQ parse error that carried it.
  MexError graphql = mex_error_from_reader_failure(iq::MexFatalError{"GroupsQuery", 500, "Unknown query"});
  EXPECT_EQ(graphql.kind(), MexError::Kind::GraphQl);
  EXPECT_EQ(graphql.message(), "MEX GraphQL error: code=500, message='Unknown query'");
  ASSERT_TRUE(graphql.source());
  const auto* carrier = graphql.source().downcast<IqError>();
  ASSERT_NE(carrier, nullptr);
  EXPECT_EQ(carrier->kind(), IqError::Kind::ParseError);
  EXPECT_NE(base::find_in_chain<iq::MexFatalError>(graphql.source()), nullptr);

  // Any other reader failure: Request over the parse error.
  MexError other = mex_error_from_reader_failure(base::make_error("Missing <result> node in MEX response"));
  EXPECT_EQ(other.kind(), MexError::Kind::Request);
  ASSERT_NE(other.iq_error(), nullptr);
  EXPECT_EQ(other.iq_error()->kind(), IqError::Kind::ParseError);

  // A server error reply: an IQ server error that keeps the reply node.
  auto reply = std::make_shared<const binary::Node>(binary::NodeBuilder("iq").attrs({{"type", "error"}}).build());
  MexError server = mex_error_from_reader_failure(iq::IqWaitError::server_error({403, "forbidden", {}, {}}), reply);
  EXPECT_EQ(server.kind(), MexError::Kind::Request);
  ASSERT_NE(server.iq_error(), nullptr);
  EXPECT_EQ(server.iq_error()->kind(), IqError::Kind::ServerError);
  EXPECT_EQ(server.iq_error()->response(), reply);
  ASSERT_NE(server.iq_error()->server_error(), nullptr);
  EXPECT_EQ(server.iq_error()->server_error()->code, 403);
}

TEST(PairError, WrapsWithNothingAddedAndClassifiesServerRefusals) {
  const PairError code = PairCodeError(PairCodeError::Kind::PhoneNumberTooShort);
  EXPECT_EQ(code.message(), "phone number is too short (must be at least 7 digits)");
  EXPECT_EQ(code.debug_string(), "PairCode(PhoneNumberTooShort)");
  ASSERT_TRUE(code.source());
  EXPECT_TRUE(code.source().is<PairCodeError>());

  const base::DynError failed = PairError(IqError::timeout());
  EXPECT_EQ(failed.message(), "IQ request timed out");
  EXPECT_EQ(failed.alternate(), "IQ request timed out: IQ request timed out");

  const base::DynError refused = PairError(IqError::from_wait(iq::IqWaitError::server_error({429, "", {}, {}})));
  const std::optional<IqErrorKind> kind = classify_iq_error(refused.view());
  ASSERT_TRUE(kind.has_value());
  EXPECT_EQ(kind->code, IqErrorKind::Code::RateOverlimit);

  // The curve error is in the chain although the message does not show it.
  const base::DynError key =
      PairError(PairCodeError::invalid_primary_identity_key(zadazi::crypto::CurveError::InvalidKey));
  EXPECT_EQ(key.message(), "primary device sent an invalid identity public key");
  EXPECT_NE(base::find_in_chain<zadazi::crypto::CurveError>(key.view()), nullptr);
}

}  // namespace
}  // namespace orvalis::client
