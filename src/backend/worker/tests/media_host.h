// The test media host (real HTTPS on loopback) for the download tests: uploads through the media library's
// own encryption and host loop, and a fetch that streams one item from the host through the checks, as the
// client does, without a logged-in client.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvalis/http/blocking_http_client.h"
#include "orvalis/media/download_errors.h"
#include "orvalis/media/media_download.h"
#include "orvalis/media/media_upload.h"
#include "orvalis/media/media_urls.h"
#include "velmora_test/servers/https_host.h"
#include "worker/internal/media_download.h"
#include "zadazi/runtime/asio_runtime.h"
#include "zadazi/runtime/blocking.h"

namespace velmora::backend::worker::testing {

namespace servers = velmora_test::servers;
namespace rt = zadazi::runtime;

struct MediaHost {
  std::unique_ptr<servers::HttpsHost> host;
  std::shared_ptr<orvalis::http::BlockingHttpClient> http;

  // False when the host cannot run here (no python3).
  bool start(const std::shared_ptr<rt::Runtime>& runtime,
             std::chrono::milliseconds io_timeout = std::chrono::seconds(30)) {
    host = servers::start_https_host();
    return host && make_client(runtime, io_timeout);
  }
  // The HTTP client over a runtime of its own (a host already running).
  bool make_client(const std::shared_ptr<rt::Runtime>& runtime,
                   std::chrono::milliseconds io_timeout = std::chrono::seconds(30)) {
    orvalis::http::BlockingHttpOptions options;
    options.pem_roots = {servers::test_pki().ca.cert};
    options.io_timeout = io_timeout;
    auto made = orvalis::http::BlockingHttpClient::create(runtime, std::move(options));
    if (!made) return false;
    http = *made;
    return true;
  }
  [[nodiscard]] std::string authority() const { return "127.0.0.1:" + std::to_string(host->port); }

  // The bytes encrypted and stored on the host; the item that names them.
  orvalis::media::Downloadable upload(rt::AsioRuntime& runtime, const std::vector<std::uint8_t>& data,
                                      zadazi::media::MediaType type = zadazi::media::MediaType::Document) {
    zadazi::iq::MediaConn conn;
    conn.auth = "good";
    conn.ttl = 300;
    conn.hosts.push_back({authority(), {}, std::nullopt});
    auto media_conn = [conn](bool) -> rt::Task<std::expected<zadazi::iq::MediaConn, zadazi::base::DynError>> {
      co_return conn;
    };
    auto invalidate = []() -> rt::Task<void> { co_return; };
    auto up = runtime.block_on(orvalis::media::upload_media(runtime, http, data, type, {}, 1'700'000'000'000,
                                                            std::move(media_conn), std::move(invalidate)));
    orvalis::media::Downloadable item;
    if (!up || !*up) {
      ADD_FAILURE() << "upload failed: " << (up && !*up ? (*up).error().message() : "runtime");
      return item;
    }
    const auto& u = **up;
    item.direct_path = u.direct_path;
    item.media_key = std::vector<std::uint8_t>(u.media_key.begin(), u.media_key.end());
    item.file_sha256 = std::vector<std::uint8_t>(u.file_sha256.begin(), u.file_sha256.end());
    item.file_enc_sha256 = std::vector<std::uint8_t>(u.file_enc_sha256.begin(), u.file_enc_sha256.end());
    item.file_length = u.file_length;
    item.media_type = type;
    return item;
  }

  // One host, the client's checks and decryption, errors as their display text.
  MediaFetch fetch(std::shared_ptr<rt::Runtime> runtime) {
    auto http_client = http;
    const std::vector<std::string> hosts{authority()};
    return [runtime, http_client, hosts](
               const orvalis::media::Downloadable& item,
               std::shared_ptr<orvalis::client::MediaWriter> writer) -> rt::Task<std::expected<void, std::string>> {
      auto requests = orvalis::media::build_download_requests(item, hosts);
      if (!requests || requests->empty()) co_return std::unexpected(std::string("no request"));
      auto request = requests->front();
      const auto limits = orvalis::media::limits_for(item);
      auto job = [http_client, writer, request, limits]() -> std::optional<std::string> {
        if (!writer->reset()) return std::string("reset failed");
        auto done = orvalis::media::download_request_to_sink(*http_client, request, limits, *writer);
        if (done) return std::nullopt;
        auto error = orvalis::media::to_dyn_error(std::move(done.error()));
        return error.alternate().find(kLimitText) != std::string::npos ? std::string(kLimitText) : error.message();
      };
      auto failed = co_await rt::run_blocking(*runtime, std::move(job));
      if (!failed) co_return std::unexpected(std::string("runtime"));
      if (*failed) co_return std::unexpected(std::move(**failed));
      co_return std::expected<void, std::string>{};
    };
  }
};

inline std::vector<std::uint8_t> pattern_bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + seed) % 253);
  return out;
}

}  // namespace velmora::backend::worker::testing
