// The HTTP step of a media upload: the prepared request goes out with exactly one User-Agent (the media
// configuration's) and, when one is configured, exactly one Origin, whatever the request carried before.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <expected>
#include <optional>
#include <string>

#include "orvalis/http/http_client.h"

namespace orvalis::client {

struct MediaHttpConfig {
  std::string user_agent;
  std::optional<std::string> origin;
};

// Drops every "user-agent" and "origin" header in any letter case, then sets the configured ones.
void set_user_agent_and_origin_headers(http::HttpRequest& request, const MediaHttpConfig& config);

// Normalises the headers and hands the request to the HTTP client; its answer or failure comes back unchanged.
[[nodiscard]] zadazi::runtime::Task<std::expected<http::HttpResponse, http::HttpError>> execute_media_request(
    http::HttpClient& http, http::HttpRequest request, MediaHttpConfig config);

}  // namespace orvalis::client
