#include "orvalis/media/download_fetch.h"

namespace orvalis::media {

zadazi::runtime::Task<std::expected<http::HttpResponse, MediaDownloadError>> fetch_download_response(
    http::HttpClient& http, std::string url) {
  http::HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  auto response = co_await http.execute(std::move(request));
  if (!response)
    co_return std::unexpected(transport_failure(zadazi::base::make_error(std::move(response.error().text))));
  if (auto failed = classify_http_status(response->status_code)) co_return std::unexpected(std::move(*failed));
  co_return std::move(*response);
}

}  // namespace orvalis::media
