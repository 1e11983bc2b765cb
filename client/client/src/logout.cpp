// The logout sequence. The termination mark comes first, so that the run loop stops reconnecting whatever
// the request does.
#include "orvalis/client/logout.h"

#include <platform/log/log.h>

#include "internal/client_impl.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/core/client_event.h"
#include "zadazi/iq/info_query.h"

namespace orvalis::client {

namespace {
constexpr std::string_view kLog = "orvalis::client::lifecycle";
}

zadazi::binary::Node build_remove_companion_device(const zadazi::binary::Jid& own) {
  return zadazi::binary::NodeBuilder("remove-companion-device")
      .attr_jid_core("jid", own)
      .attrs({{"reason", "user_initiated"}})
      .build();
}

zadazi::runtime::Task<LogoutResult> logout(std::shared_ptr<Client> client) {
  auto& impl = client->impl();
  LogoutResult result;
  impl.lifecycle.set_termination(Termination::LoggingOut);
  const auto device = impl.services.persistence->device_snapshot();
  if (!(impl.lifecycle.snapshot() & snapshot_bit::TransportUp)) {
    result.request = LogoutResult::Request::NotConnected;
  } else if (!device->row.pn) {
    result.request = LogoutResult::Request::NotPaired;  // no own address to name
  } else {
    std::vector<zadazi::binary::Node> content;
    content.push_back(build_remove_companion_device(*device->row.pn));
    auto query = zadazi::iq::InfoQuery::create("md", zadazi::iq::server_address(), std::move(content));
    auto reply = co_await send_iq(*client, std::move(query));
    if (reply) {
      result.request = LogoutResult::Request::Sent;
    } else {
      platform::log::warn(kLog, "Failed to send logout IQ: {}", reply.error().message());
      result.request = LogoutResult::Request::Failed;
      result.error.emplace(std::move(reply.error()));
    }
  }
  client->event_bus().dispatch(ClientEvent{
      EventType::LoggedOut, LoggedOutEvent{nullptr, std::nullopt, ConnectFailureReason::from_code(401), false}});
  result.report = co_await client->disconnect();
  co_return result;
}

}  // namespace orvalis::client
