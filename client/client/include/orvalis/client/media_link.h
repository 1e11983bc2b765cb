// The client's media transfer: its media connection (the "w:m" query, cached until it expires, one refresh
// shared by concurrent callers, guarded by the connection generation), its buffer budget for media held in
// memory, uploads through the host loop, and downloads of one downloadable item into memory with one
// refresh of the media connection after a host rejected its credentials. The HTTP work blocks and runs on
// the runtime's blocking pool.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "orvalis/core/client_error.h"
#include "orvalis/media/download_errors.h"
#include "orvalis/media/media_download.h"
#include "orvalis/media/media_upload.h"
#include "orvalis/media/media_urls.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/iq/media_conn.h"

namespace orvalis::client {

class Client;

inline constexpr std::string_view kDownloadLog = "orvalis::download";

// The media connection: the cached one while it lasts, else one fetched with the "w:m" query.
[[nodiscard]] zadazi::runtime::Task<std::expected<zadazi::iq::MediaConn, IqError>> media_conn(Client& client,
                                                                                              bool force_refresh);
[[nodiscard]] std::optional<zadazi::iq::MediaConn> cached_media_conn(Client& client);
void invalidate_media_conn(Client& client);
// Media bodies held in memory at once, client-wide.
[[nodiscard]] media::MediaBufferBudget& media_buffer_budget(Client& client);

[[nodiscard]] zadazi::runtime::Task<std::expected<media::UploadResponse, zadazi::base::DynError>> upload_media(
    Client& client, std::vector<std::uint8_t> data, zadazi::media::MediaType type, media::UploadOptions options = {});

// One request per media host, in host order.
[[nodiscard]] zadazi::runtime::Task<std::expected<std::vector<media::DownloadRequest>, media::MediaDownloadError>>
prepare_download_requests(Client& client, const media::Downloadable& item, bool force_refresh);

// One request fetched, checked and decrypted into memory within `limits`, on the blocking pool.
[[nodiscard]] zadazi::runtime::Task<std::expected<media::BufferedMedia, media::MediaDownloadError>> download_media(
    Client& client, media::DownloadRequest request, media::DownloadLimits limits);

// The item into memory: the requests in host order; a 401 in the first pass drops the media connection
// and prepares once more with a fresh one; another rejection, a missing or expired blob, a budget refusal
// or a writer failure ends at once; any other failure is logged and the next host is tried.
[[nodiscard]] zadazi::runtime::Task<std::expected<media::BufferedMedia, media::MediaDownloadError>> download_to_memory(
    Client& client, const media::Downloadable& item, media::DownloadLimits limits);

// Where download_media_to_writer puts the checked plaintext; emptied before another host is tried. Called on
// the blocking pool.
class MediaWriter : public media::MediaSink {
 public:
  [[nodiscard]] virtual std::expected<void, zadazi::base::IoError> reset() = 0;
};

// The item streamed through its checks into `writer`, host after host as download_to_memory tries them,
// within the bounds the item announces; an error of the writer ends the download. What the writer got
// from a failed attempt is unchecked and is the caller's to throw away.
[[nodiscard]] zadazi::runtime::Task<std::expected<void, media::MediaDownloadError>> download_media_to_writer(
    Client& client, const media::Downloadable& item, std::shared_ptr<MediaWriter> writer);

}  // namespace orvalis::client
