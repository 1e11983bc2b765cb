// What the protocol client needs of an HTTP client: one asynchronous request with the whole response in
// memory, and two blocking streaming requests for bodies that must not be held whole (a download read
// through a reader, an upload fed from one). Every status is a success here; the caller judges it.
// Implementations live in http_clients/; the streaming operations are refused unless a client offers them.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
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
  // A tighter bound than the client's own on a 2xx body read in full (a JSON answer, say); none: the client's.
  std::optional<std::uint64_t> max_response_body = std::nullopt;
};

struct HttpResponse {
  std::uint16_t status_code = 0;
  std::vector<std::uint8_t> body;
};

// A request that got no response: resolution, connection, TLS, a refused redirect, a broken transfer or a
// body over its bound.
struct HttpError {
  std::string text;
};

// A blocking byte source: fills a prefix of `out` and says how much; 0 only at the end.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  [[nodiscard]] virtual std::expected<std::size_t, HttpError> read(std::span<std::uint8_t> out) = 0;
};

struct StreamingHttpResponse {
  std::uint16_t status_code = 0;
  std::unique_ptr<ByteReader> body;  // positioned at the first byte of the body
  std::optional<std::string> content_type;  // the first Content-Type header, as sent
  std::string final_url;                    // after the redirects followed
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  [[nodiscard]] virtual zadazi::runtime::Task<std::expected<HttpResponse, HttpError>> execute(HttpRequest request) = 0;

  [[nodiscard]] virtual bool supports_streaming_download() const { return false; }
  // Blocking: only from the runtime's blocking pool. Returns once the status and headers are in.
  [[nodiscard]] virtual std::expected<StreamingHttpResponse, HttpError> execute_streaming(HttpRequest request);

  [[nodiscard]] virtual bool supports_streaming_upload() const { return false; }
  // Blocking: sends exactly one "content-length" of `content_length` and the reader's bytes as the body
  // (the request's own body is not sent).
  [[nodiscard]] virtual std::expected<HttpResponse, HttpError> execute_streaming_upload(HttpRequest request,
                                                                                        ByteReader& body_reader,
                                                                                        std::uint64_t content_length);
};

}  // namespace orvalis::http
