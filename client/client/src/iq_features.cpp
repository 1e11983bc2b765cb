#include <utility>

#include "orvalis/client/client.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/requests/iq_request.h"
#include "orvalis/requests/mex_request.h"
#include "zadazi/iq/usync_query.h"

namespace orvalis::client {

zadazi::runtime::Task<std::expected<zadazi::iq::MexResponse, MexError>> Client::mex_query(zadazi::iq::MexQuery query) {
  co_return co_await orvalis::client::mex_query(routing().iq_link(), std::move(query));
}

zadazi::runtime::Task<std::expected<zadazi::iq::UsyncResponse, IqError>> Client::execute_streaming(
    zadazi::iq::UsyncQuery query) {
  const std::string sid = generate_request_id();
  if (auto valid = zadazi::iq::validate_usync_query(query, sid); !valid)
    co_return std::unexpected(IqError::encode_error(zadazi::base::make_error("{}", valid.error().message())));
  co_return co_await orvalis::client::execute_streaming(routing().iq_link(), zadazi::iq::usync_query_node(query, sid));
}

}  // namespace orvalis::client
