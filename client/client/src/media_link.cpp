#include "orvalis/client/media_link.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>

#include "internal/client_impl.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/core/lifecycle.h"
#include "orvalis/media/media_conn_cache.h"
#include "platform/log/log.h"
#include "zadazi/runtime/blocking.h"

namespace orvalis::client {

using media::MediaDownloadError;
using zadazi::iq::MediaConn;
using zadazi::runtime::Task;
using DownloadKind = MediaDownloadError::Kind;

struct MediaLink {
  media::MediaConnCache conn;
  media::MediaBufferBudget budget;
};

namespace {

const std::shared_ptr<MediaLink>& link_ptr(Client& client) {
  auto& impl = client.impl();
  std::call_once(impl.media_once, [&] {
    std::weak_ptr<Client> weak = client.weak_from_this();
    auto send = [weak](zadazi::iq::InfoQuery query) -> Task<std::expected<zadazi::binary::Node, IqError>> {
      auto c = weak.lock();
      if (!c) co_return std::unexpected(IqError::not_connected());
      auto reply = co_await send_iq(*c, std::move(query));
      if (!reply) co_return std::unexpected(std::move(reply.error()));
      co_return zadazi::binary::Node(**reply);
    };
    auto runtime = client.runtime();
    auto now = [runtime]() -> std::uint64_t {
      return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(runtime->now()).count());
    };
    auto cell = client.lifecycle().generation_cell();
    auto generation = [cell]() { return cell->load(std::memory_order_acquire); };
    impl.media = std::shared_ptr<MediaLink>(
        new MediaLink{{std::move(send), std::move(now), std::move(generation)}, media::MediaBufferBudget()});
  });
  return impl.media;
}

MediaLink& link(Client& client) { return *link_ptr(client); }

MediaDownloadError blocking_failed() {
  return MediaDownloadError::with(
      DownloadKind::TransferFailed,
      zadazi::base::make_error("blocking task failed to complete (closure panic or runtime shutdown)"));
}

std::optional<std::uint16_t> status_of(const MediaDownloadError& e) {
  if (const auto* held = e.error()) return media::MediaFailure::of(*held).http_status;
  return std::nullopt;
}

}  // namespace

Task<std::expected<MediaConn, IqError>> media_conn(Client& client, bool force_refresh) {
  co_return co_await link(client).conn.get(force_refresh);
}

std::optional<MediaConn> cached_media_conn(Client& client) { return link(client).conn.cached(); }

void invalidate_media_conn(Client& client) { link(client).conn.invalidate(); }

media::MediaBufferBudget& media_buffer_budget(Client& client) { return link(client).budget; }

Task<std::expected<media::UploadResponse, zadazi::base::DynError>> upload_media(Client& client,
                                                                                std::vector<std::uint8_t> data,
                                                                                zadazi::media::MediaType type,
                                                                                media::UploadOptions options) {
  std::weak_ptr<Client> weak = client.weak_from_this();
  auto conn = [weak](bool force) -> Task<std::expected<MediaConn, zadazi::base::DynError>> {
    auto c = weak.lock();
    if (!c) co_return std::unexpected(zadazi::base::DynError(IqError::not_connected()));
    auto got = co_await media_conn(*c, force);
    if (!got) co_return std::unexpected(zadazi::base::DynError(std::move(got.error())));
    co_return std::move(*got);
  };
  auto invalidate = [weak]() -> Task<void> {
    if (auto c = weak.lock()) invalidate_media_conn(*c);
    co_return;
  };
  co_return co_await media::upload_media(*client.runtime(), client.impl().services.http_client, std::move(data), type,
                                         std::move(options), client.wall_clock_ms(), std::move(conn),
                                         std::move(invalidate));
}

Task<std::expected<std::vector<media::DownloadRequest>, MediaDownloadError>> prepare_download_requests(
    Client& client, const media::Downloadable& item, bool force_refresh) {
  auto conn = co_await media_conn(client, force_refresh);
  if (!conn) co_return std::unexpected(MediaDownloadError::media_session(std::move(conn.error()), force_refresh));
  std::vector<std::string> hosts;
  hosts.reserve(conn->hosts.size());
  for (const auto& h : conn->hosts) hosts.push_back(h.hostname);
  auto requests = media::build_download_requests(item, hosts);
  if (!requests)
    co_return std::unexpected(media::MediaDownloadError::with(DownloadKind::Preparation,
                                                              zadazi::base::DynError(std::move(requests.error()))));
  if (requests->empty())
    co_return std::unexpected(force_refresh ? MediaDownloadError::with(DownloadKind::NoHostsAfterRefresh,
                                                                       zadazi::base::make_error("no media hosts"))
                                            : MediaDownloadError::no_hosts());
  co_return std::move(*requests);
}

Task<std::expected<media::BufferedMedia, MediaDownloadError>> download_media(Client& client,
                                                                             media::DownloadRequest request,
                                                                             media::DownloadLimits limits) {
  auto http = client.impl().services.http_client;
  auto l = link_ptr(client);  // the job may outlast the caller
  auto job = [http, l, request = std::move(request), limits = std::move(limits)]() {
    return media::download_to_memory(*http, {request}, limits, l->budget);
  };
  auto done = co_await zadazi::runtime::run_blocking(*client.runtime(), std::move(job));
  if (!done) co_return std::unexpected(blocking_failed());
  co_return std::move(*done);
}

namespace {

// One attempt per request in host order: none on success. A 401 in the first pass drops the media
// connection and prepares once more with a fresh one; another rejection, a missing or expired blob, a
// budget refusal or a writer failure ends at once; any other failure is logged and the next host is tried.
using Attempt = std::function<Task<std::optional<MediaDownloadError>>(media::DownloadRequest)>;

Task<std::expected<void, MediaDownloadError>> over_hosts(Client& client, const media::Downloadable& item,
                                                        Attempt attempt) {
  std::optional<MediaDownloadError> last;
  for (int pass = 0; pass < 2; ++pass) {
    const bool refreshed = pass == 1;
    auto requests = co_await prepare_download_requests(client, item, refreshed);
    if (!requests) co_return std::unexpected(std::move(requests.error()));
    bool again = false;
    for (auto& request : *requests) {
      const std::string shown = request.debug_string();
      auto failed = co_await attempt(std::move(request));
      if (!failed) co_return std::expected<void, MediaDownloadError>{};
      auto& e = *failed;
      const auto kind = e.kind();
      if (kind == DownloadKind::Rejected && !refreshed && status_of(e) == std::uint16_t{401}) {
        invalidate_media_conn(client);
        last.emplace(std::move(e));
        again = true;
        break;
      }
      if (kind == DownloadKind::Rejected || kind == DownloadKind::NotFoundOrExpired ||
          kind == DownloadKind::ResourcePolicy || kind == DownloadKind::WriterIo)
        co_return std::unexpected(std::move(e));
      platform::log::warn(kDownloadLog, "Failed to download from {}: {}. Trying next host.", shown, e.debug_string());
      last.emplace(std::move(e));
    }
    if (!again) break;
  }
  if (last) co_return std::unexpected(std::move(*last));
  co_return std::unexpected(MediaDownloadError::no_hosts());
}

}  // namespace

Task<std::expected<media::BufferedMedia, MediaDownloadError>> download_to_memory(Client& client,
                                                                                 const media::Downloadable& item,
                                                                                 media::DownloadLimits limits) {
  std::optional<media::BufferedMedia> got;
  Attempt attempt = [&](media::DownloadRequest request) -> Task<std::optional<MediaDownloadError>> {
    auto one = co_await download_media(client, std::move(request), limits);
    if (!one) co_return std::move(one.error());
    got.emplace(std::move(*one));
    co_return std::nullopt;
  };
  auto done = co_await over_hosts(client, item, std::move(attempt));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(*got);
}

Task<std::expected<void, MediaDownloadError>> download_media_to_writer(Client& client, const media::Downloadable& item,
                                                                       std::shared_ptr<MediaWriter> writer) {
  auto http = client.impl().services.http_client;
  const auto limits = media::limits_for(item);
  Attempt attempt = [&](media::DownloadRequest request) -> Task<std::optional<MediaDownloadError>> {
    auto job = [http, writer, limits, request = std::move(request)]() -> std::optional<MediaDownloadError> {
      if (auto emptied = writer->reset(); !emptied)
        return MediaDownloadError::with(DownloadKind::WriterIo, zadazi::base::DynError(std::move(emptied.error())));
      auto done = media::download_request_to_sink(*http, request, limits, *writer);
      if (!done) return std::move(done.error());
      return std::nullopt;
    };
    auto done = co_await zadazi::runtime::run_blocking(*client.runtime(), std::move(job));
    if (!done) co_return blocking_failed();
    co_return std::move(*done);
  };
  co_return co_await over_hosts(client, item, std::move(attempt));
}

}  // namespace orvalis::client
