#include "orvalis/media/media_fetch.h"

#include "zadazi/runtime/blocking.h"

namespace orvalis::media {

using zadazi::runtime::Task;
using K = MediaDownloadError::Kind;

Task<std::expected<std::vector<DownloadRequest>, MediaDownloadError>> prepare_download_requests(
    MediaConnCache& media_conn, const Downloadable& item, bool force_refresh,
    const std::vector<std::string>& static_url_hosts) {
  const auto preparation = [](MediaRequestError e) {
    return MediaDownloadError::with(K::Preparation, zadazi::base::DynError(e));
  };
  std::vector<std::string> hosts = static_url_hosts;
  if (!item.static_url) {
    // Checked before the connection is asked for, so a bad item costs no query.
    if (auto checked = build_download_requests(item, {}); !checked)
      co_return std::unexpected(preparation(checked.error()));
    auto conn = co_await media_conn.get(force_refresh);
    if (!conn) co_return std::unexpected(MediaDownloadError::media_session(std::move(conn.error()), force_refresh));
    hosts.clear();
    for (const auto& host : conn->hosts) hosts.push_back(host.hostname);
  }
  auto requests = build_download_requests(item, hosts);
  if (!requests) co_return std::unexpected(preparation(requests.error()));
  co_return std::move(*requests);
}

Task<std::expected<void, MediaDownloadError>> download_media_to_file(zadazi::runtime::Runtime& runtime,
                                                                     std::shared_ptr<http::HttpClient> http,
                                                                     MediaConnCache& media_conn, Downloadable item,
                                                                     std::filesystem::path destination) {
  const DownloadLimits limits = limits_for(item);
  for (int round = 0; round < 2; ++round) {
    const bool force = round == 1;
    auto requests = co_await prepare_download_requests(media_conn, item, force);
    if (!requests) co_return std::unexpected(std::move(requests.error()));
    if (requests->empty())
      co_return std::unexpected(
          force ? MediaDownloadError::with(K::NoHostsAfterRefresh, zadazi::base::make_error("No media hosts"))
                : MediaDownloadError::no_hosts());
    // Named, not a temporary inside the co_await: g++ 12 destroys such a lambda's captures twice.
    auto job = [http, requests = std::move(*requests), limits, destination]() {
      return download_to_file(*http, requests, limits, destination);
    };
    auto done = co_await zadazi::runtime::run_blocking(runtime, std::move(job));
    if (!done)
      co_return std::unexpected(MediaDownloadError::with(
          K::TransferFailed,
          zadazi::base::make_error("blocking task failed to complete (closure panic or runtime shutdown)")));
    if (*done) co_return std::expected<void, MediaDownloadError>{};
    if (done->error().kind() != K::Rejected || round == 1 || item.static_url) co_return std::move(*done);
    media_conn.invalidate();
  }
  co_return std::unexpected(MediaDownloadError::no_hosts());
}

}  // namespace orvalis::media
