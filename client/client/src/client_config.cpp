#include "internal/client_config.h"

#include "internal/client_impl.h"

namespace orvalis::client {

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
