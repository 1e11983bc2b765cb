#include "orvalis/client/client_builder.h"

#include "client_impl.h"
#include "orvalis/client/ab_props.h"
#include "orvalis/client/cache_lifecycle.h"  // caches
#include "orvalis/client/client_caches.h"
#include "orvalis/client/keepalive_background.h"
#include "orvalis/client/voip_backend.h"
#include "zadazi/store/ab_props.h"

namespace orvalis::client {

std::expected<std::shared_ptr<Client>, ClientBuildError> ClientBuilder::build() {
  using Kind = ClientBuildError::Kind;
  if (!services_.runtime) return std::unexpected(Kind::MissingRuntime);
  if (!services_.persistence) return std::unexpected(Kind::MissingPersistenceManager);
  // A record made for a primary session cannot drive a linked companion.
  if (services_.persistence->device_snapshot()->row.mobile_session_binding) {
    return std::unexpected(ClientBuildError::invalid_mobile_session("persisted role mismatch"));
  }
  if (!services_.transport_factory) return std::unexpected(Kind::MissingTransportFactory);
  if (!services_.http_client) return std::unexpected(Kind::MissingHttpClient);
  if (saver_interval_ && saver_interval_->count() <= 0) return std::unexpected(Kind::ZeroSaverInterval);

  auto client = Client::create(services_, options_);
  if (!install_voip_backend(*client, voip_backend_ ? voip_backend_ : make_placeholder_voip_backend()))
    return std::unexpected(Kind::VoipBackendAlreadyInstalled);
  if (skip_history_sync_) client->skip_history_sync().store(true);
  if (!ab_props_fetch_) client->ab_props_fetch_enabled().store(false);
  std::vector<std::int32_t> extra;
  for (const auto code : extra_ab_prop_codes_)
    if (!is_tracked_ab_prop(code)) extra.push_back(code);
  if (!extra.empty())
    client->runtime()->spawn_detached(client->caches().ab_props()->add_tracked_codes(std::move(extra)));
  client->auto_available_presence().store(!manual_presence_);
  spawn_lid_pn_warm_up(client);  // caches
  spawn_startup_cleanup(client);
  if (saver_interval_) client->persistence().start_background_saver(*saver_interval_, client->shutdown_signal());
  return client;
}

}  // namespace orvalis::client
