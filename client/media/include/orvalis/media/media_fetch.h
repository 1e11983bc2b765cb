// Downloading an item the way the client does: its download requests from the media connection's hosts
// (or its trusted static URL), the download on the blocking pool, and after a refusal of the credentials
// one invalidation of the media connection, a forced refresh and a second round over the new hosts.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "orvalis/http/http_client.h"
#include "orvalis/media/media_conn_cache.h"
#include "orvalis/media/media_download.h"

namespace orvalis::media {

// MediaSession when the connection cannot be had, Preparation when the item or a host is refused.
[[nodiscard]] zadazi::runtime::Task<std::expected<std::vector<DownloadRequest>, MediaDownloadError>>
prepare_download_requests(MediaConnCache& media_conn, const Downloadable& item, bool force_refresh,
                          const std::vector<std::string>& static_url_hosts = {});

[[nodiscard]] zadazi::runtime::Task<std::expected<void, MediaDownloadError>> download_media_to_file(
    zadazi::runtime::Runtime& runtime, std::shared_ptr<http::HttpClient> http, MediaConnCache& media_conn,
    Downloadable item, std::filesystem::path destination);

}  // namespace orvalis::media
