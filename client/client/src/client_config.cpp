#include "internal/client_config.h"

#include "internal/client_impl.h"
#include "zadazi/base/service_values.h"

namespace orvalis::client {

namespace {

// In the order of the configuration record.
constexpr ClientLimits kDefaultLimits{
    8,    8,    5,   2592000, 7776000, 2592000, 250,  3600, 20000, 3600, -1,       -1,    300,
    500,  3600, 1000, 300,    1000,    300,     200,  30,   512,   86400, 500,     3600,  256,
    3600, 4,    67108864,     10000,   5000,    512,  512,  512,   4096,  7200,    1,     30, 256};

}  // namespace

ClientConfig ClientConfig::for_web_host(std::string_view host) {
  ClientConfig config;
  auto endpoint = std::make_shared<ChatEndpoint>();
  endpoint->url = "wss://" + std::string(host) + "/ws/chat";
  endpoint->origin = "https://" + std::string(host);
  config.endpoint = std::move(endpoint);
  config.limits = kDefaultLimits;
  return config;
}

ClientConfig ClientConfig::default_config() { return for_web_host(zadazi::base::service::kWebHost); }

std::string_view MediaContextError::message() const noexcept {
  switch (kind_) {
    case Kind::MobileSessionRequired:
      return "mobile media requires a configured mobile session";
  }
  return "mobile media requires a configured mobile session";
}

std::expected<void, MediaContextError> require_mobile_session(const persistence::PersistenceManager& persistence) {
  const auto device = persistence.device_snapshot();
  if (device->row.mobile_session_binding) return std::unexpected(MediaContextError::mobile_session_required());
  return {};
}

std::expected<void, MediaContextError> require_mobile_session(const Client& client) {
  return require_mobile_session(client.persistence());
}

std::expected<std::shared_ptr<http::HttpClient>, MediaContextError> mobile_media_context(const Client& client) {
  auto http = client.impl().services.http_client;
  if (auto ok = require_mobile_session(client); !ok) return std::unexpected(ok.error());
  return http;
}

}  // namespace orvalis::client
