#include "orvalis/requests/mex_request.h"

#include <fmt/format.h>

#include "orvalis/requests/typed_request.h"

namespace orvalis::client {

namespace {

struct MexTyped {
  using Result = zadazi::iq::MexResponse;
  zadazi::iq::MexQuery query;

  [[nodiscard]] zadazi::iq::InfoQuery build(std::string id) const {
    auto q = zadazi::iq::build_mex_request(query);
    q.id = std::move(id);
    return q;
  }
  [[nodiscard]] std::expected<Result, TypedParseFailure> parse(const zadazi::binary::Node& reply) const {
    auto parsed = zadazi::iq::parse_mex_response(reply, query);
    if (!parsed) return std::unexpected(TypedParseFailure{std::move(parsed.error())});
    return std::move(*parsed);
  }
};
static_assert(TypedQuery<MexTyped>);

}  // namespace

MexError MexError::graphql(std::int32_t code, std::string message, IqError source) {
  MexError e(Kind::GraphQl);
  e.code_ = code;
  e.text_ = std::move(message);
  e.iq_.emplace(std::move(source));
  return e;
}

MexError MexError::request(IqError error) {
  MexError e(Kind::Request);
  e.iq_.emplace(std::move(error));
  return e;
}

MexError MexError::payload_parsing(std::string detail) {
  MexError e(Kind::PayloadParsing);
  e.text_ = std::move(detail);
  return e;
}
MexError MexError::json() { return MexError(Kind::Json); }
MexError MexError::invalid_jid() { return MexError(Kind::InvalidJid); }

std::string MexError::message() const {
  switch (kind_) {
    case Kind::GraphQl:
      return fmt::format("MEX GraphQL error: code={}, message='{}'", code_, text_);
    case Kind::Request:
      return "IQ request failed";
    case Kind::PayloadParsing:
      return fmt::format("MEX payload parsing error: {}", text_);
    case Kind::Json:
      return "JSON error";
    case Kind::InvalidJid:
      return "MEX payload contained an invalid JID";
  }
  return "MEX error";
}

zadazi::runtime::Task<std::expected<zadazi::iq::MexResponse, MexError>> mex_query(IqLink& link,
                                                                                 zadazi::iq::MexQuery query) {
  auto result = co_await execute_typed(link, MexTyped{std::move(query)});
  if (result) co_return std::move(*result);
  IqError error = std::move(result.error());
  if (error.kind() == IqError::Kind::ParseError) {
    if (const auto* fatal = zadazi::base::find_in_chain<zadazi::iq::MexFatalError>(error.source())) {
      const std::int32_t code = fatal->code;
      std::string text = fatal->message_text;
      co_return std::unexpected(MexError::graphql(code, std::move(text), std::move(error)));
    }
  }
  co_return std::unexpected(MexError::request(std::move(error)));
}

}  // namespace orvalis::client
