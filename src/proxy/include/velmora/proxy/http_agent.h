// The connections of the application's HTTP client: each one follows the process's proxy choice for its
// host (the settings' text, else the environment), through the same SOCKS5 and HTTP CONNECT tunnels as the
// chat connection, or goes direct when no proxy applies. An unusable proxy fails the connection with the
// sentence to show; it never falls back to a direct one.
#pragma once

#include <memory>

#include "orvalis/http/blocking_http_client.h"
#include "velmora/proxy/proxy_setting.h"

namespace velmora::proxy {

[[nodiscard]] orvalis::http::StreamOpener http_stream_opener(std::shared_ptr<const ProxySetting> setting,
                                                             EnvLookup env = process_environment());

// The blocking HTTP client over those connections, with the system's trust store.
[[nodiscard]] std::expected<std::shared_ptr<orvalis::http::BlockingHttpClient>, orvalis::http::HttpError> http_agent(
    std::shared_ptr<zadazi::runtime::Runtime> runtime, std::shared_ptr<const ProxySetting> setting,
    orvalis::http::BlockingHttpOptions options = {});

}  // namespace velmora::proxy
