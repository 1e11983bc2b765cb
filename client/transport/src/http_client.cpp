#include "orvalis/http/http_client.h"

namespace orvalis::http {

std::expected<StreamingHttpResponse, HttpError> HttpClient::execute_streaming(HttpRequest) {
  return std::unexpected(HttpError{"streaming downloads are not supported by this HTTP client"});
}

std::expected<HttpResponse, HttpError> HttpClient::execute_streaming_upload(HttpRequest, ByteReader&, std::uint64_t) {
  return std::unexpected(HttpError{"streaming uploads are not supported by this HTTP client"});
}

}  // namespace orvalis::http
