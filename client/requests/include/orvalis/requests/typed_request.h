// Typed requests: a typed request builds its query for an id and reads the reply into its own result;
// `execute_typed` runs it as an info/query request in the Typed mode. A reply the request reads as a
// server refusal becomes IqError::ServerError (with the reply), any other unreadable reply
// IqError::ParseError; failures of the request itself pass through unchanged.
#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "orvalis/requests/iq_request.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/iq/info_query.h"
#include "zadazi/iq/iq_errors.h"

namespace orvalis::client {

using TypedParseFailure = std::variant<zadazi::iq::ServerErrorCode, zadazi::base::DynError>;

template <class S>
concept TypedQuery = requires(const S& typed, std::string id, const zadazi::binary::Node& reply) {
  typename S::Result;
  { typed.build(std::move(id)) } -> std::same_as<zadazi::iq::InfoQuery>;
  { typed.parse(reply) } -> std::same_as<std::expected<typename S::Result, TypedParseFailure>>;
};

template <TypedQuery S>
zadazi::runtime::Task<std::expected<typename S::Result, IqError>> execute_typed(IqLink& link, S typed) {
  auto id = link.iq_request_ids().next_id();
  auto query = std::make_unique<zadazi::iq::InfoQuery>(typed.build(id));
  // Named first: g++ 12 mishandles braced temporaries inside a co_await expression.
  IqRequest request{std::move(id), std::move(query), IqResponseMode::Typed};
  auto reply = co_await execute_iq(link, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto parsed = typed.parse(**reply);
  if (parsed) co_return std::move(*parsed);
  if (auto* server = std::get_if<zadazi::iq::ServerErrorCode>(&parsed.error()))
    co_return std::unexpected(IqError::from_wait(zadazi::iq::IqWaitError::server_error(std::move(*server)), *reply));
  co_return std::unexpected(IqError::parse_error(std::move(std::get<zadazi::base::DynError>(parsed.error()))));
}

}  // namespace orvalis::client
