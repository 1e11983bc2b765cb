#include <utility>

#include "orvalis/client/client.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/errors/feature_errors.h"
#include "orvalis/requests/iq_request.h"
#include "zadazi/iq/mex_error.h"
#include "zadazi/iq/usync_query.h"

namespace orvalis::client {

zadazi::runtime::Task<std::expected<zadazi::iq::MexResponse, MexError>> Client::mex_query(zadazi::iq::MexQuery query) {
  auto id = generate_request_id();
  auto iq = std::make_unique<zadazi::iq::InfoQuery>(zadazi::iq::build_mex_request(query));
  IqRequest request{std::move(id), std::move(iq), IqResponseMode::Typed};
  auto reply = co_await execute_iq(routing().iq_link(), std::move(request));
  if (!reply) co_return std::unexpected(MexError(std::move(reply.error())));
  auto parsed = zadazi::iq::parse_mex_response(**reply, query);
  if (!parsed) co_return std::unexpected(mex_error_from_reader_failure(std::move(parsed.error()), *reply));
  co_return std::move(*parsed);
}

zadazi::runtime::Task<std::expected<zadazi::iq::UsyncResponse, IqError>> Client::execute_streaming(
    zadazi::iq::UsyncQuery query) {
  const std::string sid = generate_request_id();
  if (auto valid = zadazi::iq::validate_usync_query(query, sid); !valid)
    co_return std::unexpected(IqError::encode_error(zadazi::base::make_error("{}", valid.error().message())));
  co_return co_await orvalis::client::execute_streaming(routing().iq_link(), zadazi::iq::usync_query_node(query, sid));
}

}  // namespace orvalis::client
