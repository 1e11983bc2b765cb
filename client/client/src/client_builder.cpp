#include "orvalis/client/client_builder.h"

#include <orvalis/store/backend.h>

#include <boost/asio/io_context.hpp>
#include <future>

#include "internal/app_state_sync_link.h"
#include "internal/client_impl.h"
#include "orvalis/client/cache_lifecycle.h"  // caches
#include "orvalis/client/client_caches.h"
#include "orvalis/client/keepalive_background.h"
#include "orvalis/client/pending_inbound_probe.h"
#include "orvalis/client/voip_backend.h"
#include "orvalis/core/ab_props.h"
#include "orvalis/http/http_client.h"
#include "zadazi/store/ab_props.h"

namespace orvalis::client {

namespace {

using ProbeAnswer = std::expected<void, std::string>;

constexpr std::string_view kProbeStopped = "pending-inbound probe worker stopped";

// Until an HTTP client ships, a client built without one refuses every request: the version step then
// presents the built-in version and media transfers fail with this text.
class NoHttpClient final : public http::HttpClient {
 public:
  zadazi::runtime::Task<std::expected<http::HttpResponse, http::HttpError>> execute(http::HttpRequest) override {
    co_return std::unexpected(http::HttpError{"no HTTP client configured"});
  }
};

// The promise is the probe's one-shot answer: a task dropped or unwound before it answers breaks it.
zadazi::runtime::Task<void> run_probe(std::shared_ptr<const store::ProtocolBackend> store,
                                      std::promise<ProbeAnswer> answer) {
  auto probe = probe_pending_inbound(std::move(store));
  auto outcome = co_await std::move(probe);
  answer.set_value(std::move(outcome));
}

// The builder blocks its caller until the answer: on a thread that runs the runtime the probe could never
// run, so that caller is refused instead of hung.
bool on_runtime_thread(zadazi::runtime::Runtime& runtime) {
  auto executor = runtime.executor();
  const auto* io = executor.target<boost::asio::io_context::executor_type>();
  return io != nullptr && io->running_in_this_thread();
}

std::expected<void, ClientBuildError> probe_journal(zadazi::runtime::Runtime& runtime,
                                                    std::shared_ptr<const store::ProtocolBackend> store) {
  if (!store) return std::unexpected(ClientBuildError::journal_unsupported("the store has no pending-inbound journal"));
  if (on_runtime_thread(runtime)) {
    return std::unexpected(
        ClientBuildError::journal_unsupported("pending-inbound probe cannot be awaited on a runtime thread"));
  }
  std::promise<ProbeAnswer> answer;
  auto answered = answer.get_future();
  runtime.spawn_detached(run_probe(std::move(store), std::move(answer)));
  ProbeAnswer outcome;
  try {
    outcome = answered.get();
  } catch (const std::future_error&) {
    outcome = std::unexpected(std::string(kProbeStopped));
  }
  if (!outcome) return std::unexpected(ClientBuildError::journal_unsupported(std::move(outcome).error()));
  return {};
}

}  // namespace

std::expected<std::shared_ptr<Client>, ClientBuildError> ClientBuilder::build() {
  using Kind = ClientBuildError::Kind;
  if (!services_.runtime) return std::unexpected(Kind::MissingRuntime);
  if (!services_.persistence) return std::unexpected(Kind::MissingPersistenceManager);
  // A record made for a primary session cannot drive a linked companion.
  if (services_.persistence->device_snapshot()->row.mobile_session_binding) {
    return std::unexpected(ClientBuildError::invalid_mobile_session("persisted role mismatch"));
  }
  if (!services_.transport_factory) return std::unexpected(Kind::MissingTransportFactory);
  if (saver_interval_ && saver_interval_->count() <= 0) return std::unexpected(Kind::ZeroSaverInterval);
  if (durability_hooks_.any()) {
    if (auto probed = probe_journal(*services_.runtime, services_.persistence->backend()); !probed)
      return std::unexpected(probed.error());
  }

  auto services = services_;
  if (device_registry_) services.protocol_store = services.persistence->backend();
  if (!services.http_client) services.http_client = std::make_shared<NoHttpClient>();
  auto client = Client::create(std::move(services), options_);
  client->impl().durability_hooks = durability_hooks_;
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
  install_app_state_processing(*client);  // app state: the processor and the sync
  spawn_lid_pn_warm_up(client);  // caches
  spawn_startup_cleanup(client);
  if (saver_interval_) client->persistence().start_background_saver(*saver_interval_, client->shutdown_signal());
  return client;
}

}  // namespace orvalis::client
