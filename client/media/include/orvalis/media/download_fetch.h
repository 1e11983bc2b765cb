// The one plain HTTP GET of a download URL, with its status turned into the download's error: below 300
// the response; 401 and 403 Rejected; 404 and 410 NotFoundOrExpired; every other status, and a request
// that got no response, TransferFailed. The body of an error response is not looked at.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <expected>
#include <string>

#include "orvalis/http/http_client.h"
#include "orvalis/media/download_errors.h"

namespace orvalis::media {

[[nodiscard]] zadazi::runtime::Task<std::expected<http::HttpResponse, MediaDownloadError>> fetch_download_response(
    http::HttpClient& http, std::string url);

}  // namespace orvalis::media
