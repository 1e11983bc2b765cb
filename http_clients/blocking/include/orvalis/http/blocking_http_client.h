// BlockingHttpClient: the HTTP client the application installs in every protocol client. Each request
// opens its own connection (directly, or through the stream opener the application gives, which is how
// the configured proxy is followed), runs TLS against the system's trust store (or the given roots) with
// the host name checked, and is bounded in time: connecting, and every read or write, each have a limit.
// Redirects of a GET are followed hop by hop, each hop checked: https only (no downgrade), a host the
// policy accepts, at most `max_redirects`. A 2xx body read whole is bounded by `max_response_body` (or the
// request's tighter bound); another status reads at most 64 KiB of its body and succeeds.
// The asynchronous `execute` runs on the runtime's blocking pool; the streaming operations block their
// caller and are called only from that pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvalis/http/http_client.h"

namespace orvalis::http {

inline constexpr std::uint64_t kDefaultMaxResponseBody = 2147483648ULL;
inline constexpr std::size_t kErrorBodyLimit = 65536;

// Opens a connected stream socket to host:port within the limit and hands over its descriptor, or the text
// of the failure. A proxy tunnel is one (the application's proxy settings build it).
using StreamOpener = std::function<std::expected<int, std::string>(const std::string& host, std::uint16_t port,
                                                                   std::chrono::milliseconds limit)>;

// Whether a redirect from the request's host to `to_host` is followed. The default follows only to the same
// host.
using RedirectPolicy = std::function<bool(std::string_view from_host, std::string_view to_host)>;

// A policy that follows to the same host or to any host under one of the domains.
[[nodiscard]] RedirectPolicy redirect_within_domains(std::vector<std::string> domains);

struct BlockingHttpOptions {
  std::uint64_t max_response_body = kDefaultMaxResponseBody;
  std::chrono::milliseconds connect_timeout{20000};
  std::chrono::milliseconds io_timeout{30000};  // each read and write
  std::size_t max_redirects = 5;
  RedirectPolicy redirect_policy;      // empty: the same host only
  StreamOpener opener;                 // empty: a direct TCP connection
  std::vector<std::string> pem_roots;  // empty: the system's trust store
  bool allow_plain_http = false;       // tests of the plain path only
};

class BlockingHttpClient final : public HttpClient {
 public:
  struct Impl;
  // Fails when the TLS context cannot be made (roots that do not parse, say).
  [[nodiscard]] static std::expected<std::shared_ptr<BlockingHttpClient>, HttpError> create(
      std::shared_ptr<zadazi::runtime::Runtime> runtime, BlockingHttpOptions options = {});
  explicit BlockingHttpClient(std::unique_ptr<Impl> impl);
  ~BlockingHttpClient() override;

  [[nodiscard]] zadazi::runtime::Task<std::expected<HttpResponse, HttpError>> execute(HttpRequest request) override;
  [[nodiscard]] bool supports_streaming_download() const override { return true; }
  [[nodiscard]] std::expected<StreamingHttpResponse, HttpError> execute_streaming(HttpRequest request) override;
  [[nodiscard]] bool supports_streaming_upload() const override { return true; }
  [[nodiscard]] std::expected<HttpResponse, HttpError> execute_streaming_upload(HttpRequest request,
                                                                                ByteReader& body_reader,
                                                                                std::uint64_t content_length) override;

  // The blocking form of `execute`, for callers already on the blocking pool.
  [[nodiscard]] std::expected<HttpResponse, HttpError> execute_blocking(const HttpRequest& request);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvalis::http
