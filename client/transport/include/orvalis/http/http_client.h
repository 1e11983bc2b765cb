// What the protocol client needs of an HTTP client: one asynchronous request with the whole response in
// memory. Every status is a success here; the caller judges it. Implementations live in http_clients/.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvalis::http {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order, one value per name.
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const std::vector<std::uint8_t>> body;
};

struct HttpResponse {
  std::uint16_t status_code = 0;
  std::vector<std::uint8_t> body;
};

// A request that got no response: resolution, connection, TLS or a broken transfer.
struct HttpError {
  std::string text;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  [[nodiscard]] virtual zadazi::runtime::Task<std::expected<HttpResponse, HttpError>> execute(HttpRequest request) = 0;
};

}  // namespace orvalis::http
