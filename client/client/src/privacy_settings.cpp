#include "orvalis/client/privacy_settings.h"

#include "internal/client_impl.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/requests/iq_request.h"
#include "platform/log/log.h"
#include "zadazi/iq/info_query.h"

namespace orvalis::client {

zadazi::runtime::Task<std::expected<std::vector<zadazi::iq::PrivacySetting>, IqError>> fetch_privacy_settings(
    Client& client) {
  platform::log::debug("orvalis::client::iq_ops", "Fetching privacy settings...");
  auto query =
      zadazi::iq::InfoQuery::new_get("privacy", zadazi::iq::server_address(),
                                     std::vector<zadazi::binary::Node>{zadazi::binary::NodeBuilder("privacy").build()});
  query.id = client.generate_request_id();
  auto reply = co_await send_iq(client.routing().iq_link(), std::move(query));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto parsed = zadazi::iq::parse_privacy_settings(**reply);
  if (!parsed) co_return std::unexpected(IqError::parse_error(zadazi::base::make_error(parsed.error().text)));
  co_return std::move(*parsed);
}

}  // namespace orvalis::client
