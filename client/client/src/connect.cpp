// Connect: the version step and the transport in parallel (each bounded, the pair raced against
// shutdown), the handshake, then the install of the new connection's parts under one lock.
#include <fmt/format.h>
#include <orvalis/persistence/device_command.h>
#include <platform/log/log.h>
#include <platform/utf8/utf8.h>

#include "internal/client_impl.h"
#include "orvalis/client/client_payload.h"
#include "orvalis/client/connect_steps.h"
#include "orvalis/client/inbound_durability.h"
#include "orvalis/connection/chat_connection.h"
#include "zadazi/base/service_values.h"
#include "zadazi/runtime/timeout.h"

namespace orvalis::client {

namespace {

constexpr std::string_view kLog = "orvalis::client::lifecycle";
constexpr std::string_view kVersionLog = "orvalis::version";
constexpr std::string_view kFetchUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36";

using zadazi::runtime::Task;
using VersionResult = std::expected<void, zadazi::base::DynError>;

std::string version_url(const ClientOptions& options) {
  if (!options.version_url.empty()) return options.version_url;
  return fmt::format("https://{}/sw.js", zadazi::base::service::kWebHost);
}

Task<std::expected<ClientVersion, std::string>> fetch_version(Client& client) {
  const std::string url = version_url(client.options());
  http::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"sec-fetch-site", "none"}, {"connection", "close"}, {"user-agent", std::string(kFetchUserAgent)}};
  auto response = co_await client.http_client().execute(std::move(request));
  if (!response) co_return std::unexpected(response.error().text);
  if (response->status_code >= 300)
    co_return std::unexpected(fmt::format("HTTP request to {} returned status {}", url, response->status_code));
  const std::string_view body(reinterpret_cast<const char*>(response->body.data()), response->body.size());
  if (!platform::utf8::is_valid(body)) co_return std::unexpected(std::string("response body is not valid UTF-8"));
  auto version = parse_sw_js_version(body);
  if (!version) co_return std::unexpected(std::string("could not find client_revision in the response"));
  co_return *version;
}

Task<void> store_version(Client& client, const ClientVersion& v) {
  co_await client.persistence().process_device_command(
      persistence::cmd::SetAppVersion{v.primary, v.secondary, v.tertiary});
}

// Waits until the client is shut down for good or an intentional disconnect stopped its session: either
// ends every wait of a connect at once.
Task<void> wait_for_stop(std::shared_ptr<Client> client) {
  auto& impl = client->impl();
  for (;;) {
    auto shutdown = impl.shutdown->event.listen();
    auto life = impl.lifecycle_event.listen();
    if (impl.shutdown->begun.load() || impl.lifecycle.state().phase == SessionPhase::Stopped) co_return;
    co_await zadazi::runtime_internal::race(shutdown.wait(), life.wait());
  }
}

struct ParallelSteps {
  std::optional<std::expected<VersionResult, zadazi::runtime::RuntimeError>> version;
  std::optional<std::expected<OpenedTransport, LifecycleError>> transport;
  zadazi::runtime::Event version_done;
  bool joined = false;
};

Task<void> version_step(std::shared_ptr<Client> client, std::shared_ptr<ParallelSteps> steps) {
  steps->version.emplace(co_await zadazi::runtime::runtime_timeout(*client->runtime(), client->options().version_limit,
                                                                   resolve_client_version(*client)));
  steps->version_done.notify_all();
}

// Both steps run to their end; neither is cancelled when the other fails.
Task<void> join_steps(std::shared_ptr<Client> client, std::shared_ptr<ParallelSteps> steps) {
  zadazi::runtime::TaskHandle version = client->runtime()->spawn(version_step(client, steps));
  steps->transport.emplace(
      co_await open_transport(client->runtime(), client->transport_factory(), client->options().transport_limit));
  for (;;) {
    auto listener = steps->version_done.listen();
    if (steps->version) break;
    co_await listener.wait();
  }
  steps->joined = true;
}

struct AttemptGuard {
  Lifecycle& lifecycle;
  std::uint64_t id;
  ~AttemptGuard() { lifecycle.end_connect_attempt(id); }
};

std::uint64_t unix_seconds(const Client& client) { return static_cast<std::uint64_t>(client.wall_clock_ms() / 1000); }

}  // namespace

zadazi::noise::VerifiedServerCert verified_from_stored(const store::ServerCertChain& chain) {
  zadazi::noise::VerifiedServerCert v;
  v.intermediate_key = chain.intermediate.key;
  v.leaf_key = chain.leaf.key;
  v.intermediate_not_before = chain.intermediate.first;
  v.intermediate_not_after = chain.intermediate.second;
  v.leaf_not_before = chain.leaf.first;
  v.leaf_not_after = chain.leaf.second;
  return v;
}

store::ServerCertChain stored_from_verified(const zadazi::noise::VerifiedServerCert& v) {
  store::ServerCertChain chain;
  chain.intermediate = {v.intermediate_key, v.intermediate_not_before, v.intermediate_not_after};
  chain.leaf = {v.leaf_key, v.leaf_not_before, v.leaf_not_after};
  return chain;
}

HandshakeDevice handshake_device(const persistence::DeviceRecord& record) {
  const auto& row = record.row;
  HandshakeDevice d;
  d.noise_key = zadazi::noise::KeyPair::from_private(
      zadazi::noise::PrivateKey(std::span<const std::uint8_t, 32>(row.noise_key.private_key.data(), 32)));
  d.paired = row.pn.has_value();
  d.mobile_bound = row.mobile_session_binding != nullptr;
  if (row.edge_routing_info) d.edge_routing_info.emplace(row.edge_routing_info->begin(), row.edge_routing_info->end());
  if (row.server_cert_chain) d.cached_chain = verified_from_stored(*row.server_cert_chain);
  return d;
}

Task<VersionResult> resolve_client_version(Client& client) {
  const auto snapshot = client.persistence().device_snapshot();
  const auto& row = snapshot->row;
  const StoredVersion stored{{row.app_version_primary, row.app_version_secondary, row.app_version_tertiary},
                             row.app_version_last_fetched_ms};
  const auto now = std::chrono::milliseconds(client.wall_clock_ms());
  const auto choice = choose_client_version(client.options().override_version, stored, now);
  if (choice.kind == VersionChoice::Kind::Override) {
    co_await store_version(client, choice.version);
    co_return VersionResult{};
  }
  if (choice.kind == VersionChoice::Kind::Cached) co_return VersionResult{};

  auto fetched = co_await fetch_version(client);
  if (fetched) {
    platform::log::debug(kVersionLog, "Fetched latest version: {}", fetched->text());
    co_await store_version(client, *fetched);
    co_return VersionResult{};
  }
  const std::string error = "Failed to fetch latest WhatsApp version: " + fetched.error();
  const auto fallback = version_after_failed_fetch(stored, client.options().built_in_version, error);
  if (!fallback) co_return std::unexpected(zadazi::base::make_error(error));
  if (stored.last_fetched_ms == 0 || *fallback != stored.version) {
    // The built-in version is presented but not stamped as fetched, so the next connect tries again.
    const ClientVersion v = *fallback;
    co_await client.persistence().modify([v](persistence::DeviceRecord& r) {
      r.row.app_version_primary = v.primary;
      r.row.app_version_secondary = v.secondary;
      r.row.app_version_tertiary = v.tertiary;
    });
  }
  co_return VersionResult{};
}

Task<std::expected<void, LifecycleError>> Client::connect() {
  auto self = shared_from_this();
  auto& impl = *impl_;
  auto& lifecycle = impl.lifecycle;
  const auto& runtime = impl.services.runtime;
  if (persistence().device_snapshot()->row.mobile_session_binding)
    co_return std::unexpected(LifecycleError::Kind::InvalidSessionRole);
  auto attempt = lifecycle.begin_connect_attempt();
  if (!attempt) co_return std::unexpected(std::move(attempt.error()));
  AttemptGuard guard{lifecycle, *attempt};

  clear_disconnect_reason();
  lifecycle.clear_login();
  lifecycle.clear_ready();
  lifecycle.clear_expected_disconnect();
  // Nothing of the last connection's backlog survives into this one.
  (void)co_await reset_inbound_state(*this, lifecycle.generation_cell()->load(), InboundResetSite::Connect);

  platform::log::debug(kLog, "Connecting WebSocket and fetching latest client version in parallel...");
  auto steps = std::make_shared<ParallelSteps>();
  co_await zadazi::runtime_internal::race(join_steps(self, steps), wait_for_stop(self));
  const auto close_opened = [&]() -> Task<void> {
    if (steps->transport && *steps->transport)
      co_await close_transport_bounded(*runtime, (*steps->transport)->transport);
  };
  if (!steps->joined) {
    co_await close_opened();
    co_return std::unexpected(LifecycleError::Kind::Shutdown);
  }
  if (!*steps->version)
    co_return std::unexpected(LifecycleError::timeout(ConnectStage::VersionFetch, impl.options.version_limit));
  if (!**steps->version) co_return std::unexpected(LifecycleError::version(std::move((*steps->version)->error())));
  clear_connection_notice();
  if (!*steps->transport) co_return std::unexpected(std::move(steps->transport->error()));
  OpenedTransport opened = std::move(**steps->transport);
  steps->transport.reset();
  platform::log::debug(kLog, "Client version selected and transport connection established.");

  if (auto ok = lifecycle.check_connectable(); !ok) {
    co_await close_transport_bounded(*runtime, opened.transport);
    co_return std::unexpected(std::move(ok.error()));
  }

  // The payload carries the version the step just stored.
  const auto snapshot = persistence().device_snapshot();
  ChatConnectRequest request;
  request.device = handshake_device(*snapshot);
  request.payload = build_client_payload(*snapshot);
  const auto now_s = unix_seconds(*this);
  if (impl.options.trust_root) {
    request.trust = zadazi::noise::CertTrust(now_s);
    request.trust.root_key = impl.options.trust_root->key;
    request.trust.root_serial = impl.options.trust_root->serial;
  } else {
    request.trust = zadazi::noise::CertTrust::service(now_s);
  }
  request.always_full_handshake = impl.options.always_full_handshake;
  request.socket_options.activity = impl.activity.socket_side();
  request.limits.handshake_reply = impl.options.handshake_reply_limit;

  std::optional<std::expected<HandshakeSuccess, ChatConnectFailure>> handshake;
  co_await zadazi::runtime_internal::race(
      zadazi::runtime_internal::store_result(
          handshake_over(runtime, opened, std::move(request), impl.resume_failure_count), handshake),
      wait_for_stop(self));
  if (!handshake) {
    co_await close_transport_bounded(*runtime, opened.transport);
    co_return std::unexpected(LifecycleError::Kind::Shutdown);
  }
  if (!*handshake) {
    if (handshake->error().clear_cached_chain)
      co_await persistence().process_device_command(persistence::cmd::ClearServerCertChain{});
    co_return std::unexpected(std::move(handshake->error().error));
  }
  HandshakeSuccess success = std::move(**handshake);
  if (success.store_chain)
    co_await persistence().process_device_command(
        persistence::cmd::SetServerCertChain{stored_from_verified(*success.store_chain)});

  if (auto ok = lifecycle.check_connectable(); !ok) {
    co_await close_transport_bounded(*runtime, opened.transport);
    co_return std::unexpected(std::move(ok.error()));
  }
  reset_connection_token();
  lifecycle.invalidate_login_generation();

  auto install = co_await impl.connection_install_lock.lock();
  impl.install(opened.transport, std::move(opened.events), success.socket, std::move(success.frames));
  std::optional<LifecycleError> refused;
  if (impl.shutdown->begun.load() || (lifecycle.snapshot() & snapshot_bit::Terminated)) {
    refused = LifecycleError::Kind::Shutdown;
  } else if (auto marked = lifecycle.mark_transport_established(*attempt); !marked) {
    refused = std::move(marked.error());
  }
  if (refused) {
    (void)impl.take();
    install.unlock();
    co_await close_transport_bounded(*runtime, opened.transport);
    co_return std::unexpected(std::move(*refused));
  }
  install.unlock();
  impl.connected_event.notify_all();
  co_return std::expected<void, LifecycleError>{};
}

}  // namespace orvalis::client
