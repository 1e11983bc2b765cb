#include "internal/media_request.h"

#include <algorithm>

namespace orvalis::client {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

void set_user_agent_and_origin_headers(http::HttpRequest& request, const MediaHttpConfig& config) {
  std::erase_if(request.headers, [](const auto& header) {
    return equals_ignoring_case(header.first, "user-agent") || equals_ignoring_case(header.first, "origin");
  });
  request.headers.emplace_back("User-Agent", config.user_agent);
  if (config.origin) request.headers.emplace_back("Origin", *config.origin);
}

zadazi::runtime::Task<std::expected<http::HttpResponse, http::HttpError>> execute_media_request(
    http::HttpClient& http, http::HttpRequest request, MediaHttpConfig config) {
  set_user_agent_and_origin_headers(request, config);
  co_return co_await http.execute(std::move(request));
}

}  // namespace orvalis::client
