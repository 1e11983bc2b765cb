// The failures of a media download route: the engine's own value for one download (MediaDownloadError),
// the public error it turns into (MediaRouteError), the summary with which every route message describes
// its cause without quoting it (MediaFailure), and one failure shared by every waiter of the same blob
// (BlobDownloadFailure). Route messages never carry the text of the underlying error, which may hold a
// URL or a server text; the underlying error stays reachable through the source chain.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orvalis/core/client_error.h"
#include "orvalis/media/media_errors.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/base/io_error.h"

namespace orvalis::media {

// A read-only summary of an error chain: each field takes the first link that qualifies.
// The label of an IQ failure in the summary: "timeout", "server_rejection", ...
std::string_view iq_kind_label(client::IqError::Kind kind) noexcept;

struct MediaFailure {
  std::optional<MediaRequestError> preparation{};
  std::optional<std::string_view> iq_kind{};  // a static label
  std::optional<std::uint16_t> iq_code{};
  std::optional<std::uint16_t> http_status{};
  std::optional<zadazi::base::IoErrorKind> io_kind{};
  bool media_validation = false;

  static MediaFailure of(zadazi::base::ErrorRef error);
  static MediaFailure of(const zadazi::base::DynError& error) { return of(error.view()); }
  // MediaFailure { preparation: None, iq_kind: Some("timeout"), ... }
  std::string text() const;
  friend bool operator==(const MediaFailure&, const MediaFailure&) = default;
};

class MediaRouteError;

// The failure to obtain the media connection, and whether a refresh had been forced.
struct MediaSessionFailure {
  bool force_refresh = false;
  client::IqError error;
};

// The engine's failure of one download.
class MediaDownloadError {
 public:
  enum class Kind : std::uint8_t {
    ResourcePolicy,
    Rejected,
    NotFoundOrExpired,
    TransferFailed,
    WriterIo,
    Preparation,
    NoHosts,
    NoHostsAfterRefresh,
    MediaSession,
    WriterCleanup,
  };

  static MediaDownloadError resource_policy(MediaBufferError e) { return MediaDownloadError(Kind::ResourcePolicy, e); }
  // Rejected, NotFoundOrExpired, TransferFailed, WriterIo, Preparation, NoHostsAfterRefresh.
  static MediaDownloadError with(Kind kind, zadazi::base::DynError e) { return MediaDownloadError(kind, std::move(e)); }
  static MediaDownloadError no_hosts() { return MediaDownloadError(Kind::NoHosts, std::monostate{}); }
  static MediaDownloadError writer_cleanup(MediaDownloadError failure, zadazi::base::IoErrorKind cleanup_kind);
  // Obtaining the media connection failed; `force_refresh` tells whether a refresh had been forced.
  static MediaDownloadError media_session(client::IqError error, bool force_refresh);

  Kind kind() const noexcept { return kind_; }
  // The held error of the kinds that carry one, or null.
  const zadazi::base::DynError* error() const noexcept { return std::get_if<zadazi::base::DynError>(&payload_); }
  const MediaBufferError* buffer_error() const noexcept { return std::get_if<MediaBufferError>(&payload_); }
  // WriterCleanup: the failure the cleanup followed, and the cleanup's own kind.
  const MediaDownloadError* cleanup_failure() const noexcept;
  zadazi::base::IoErrorKind cleanup_kind() const noexcept;
  // MediaSession: the IQ failure and the flag.
  const MediaSessionFailure* session() const noexcept { return std::get_if<MediaSessionFailure>(&payload_); }

  std::string debug_string() const;

 private:
  friend MediaRouteError to_route_error(MediaDownloadError&& e);
  friend zadazi::base::DynError to_dyn_error(MediaDownloadError&& e);
  struct Cleanup {
    std::unique_ptr<MediaDownloadError> failure;
    zadazi::base::IoErrorKind kind;
  };
  using Payload = std::variant<std::monostate, MediaBufferError, zadazi::base::DynError, Cleanup, MediaSessionFailure>;
  template <class P>
  MediaDownloadError(Kind kind, P&& payload) : kind_(kind), payload_(std::forward<P>(payload)) {}

  Kind kind_;
  Payload payload_;
};

// The public error of a media route.
class MediaRouteError {
 public:
  enum class Kind : std::uint8_t {
    ResourcePolicy,
    ReferenceRejected,
    HostsUnreachable,
    WriterIo,
    NoHosts,
    NoHostsAfterRefresh,
    Preparation,
    MediaSession,
    WriterCleanup,
  };

  static MediaRouteError resource_policy(MediaBufferError e) { return MediaRouteError(Kind::ResourcePolicy, e); }
  // ReferenceRejected, HostsUnreachable, WriterIo, NoHostsAfterRefresh, Preparation.
  static MediaRouteError with(Kind kind, zadazi::base::DynError e) { return MediaRouteError(kind, std::move(e)); }
  static MediaRouteError no_hosts() { return MediaRouteError(Kind::NoHosts, std::monostate{}); }
  static MediaRouteError writer_cleanup(MediaRouteError failure, zadazi::base::IoErrorKind cleanup_kind);
  // "failed to obtain media session (forced refresh: {}): {summary}"
  static MediaRouteError media_session(client::IqError error, bool force_refresh);

  Kind kind() const noexcept { return kind_; }
  const zadazi::base::DynError* error() const noexcept { return std::get_if<zadazi::base::DynError>(&payload_); }
  const MediaBufferError* buffer_error() const noexcept { return std::get_if<MediaBufferError>(&payload_); }
  const MediaRouteError* cleanup_failure() const noexcept;
  const MediaSessionFailure* session() const noexcept { return std::get_if<MediaSessionFailure>(&payload_); }

  std::string message() const;
  std::string debug_string() const;
  zadazi::base::ErrorRef source() const noexcept;

 private:
  struct Cleanup {
    std::unique_ptr<MediaRouteError> failure;
    zadazi::base::IoErrorKind kind;
  };
  using Payload = std::variant<std::monostate, MediaBufferError, zadazi::base::DynError, Cleanup, MediaSessionFailure>;
  template <class P>
  MediaRouteError(Kind kind, P&& payload) : kind_(kind), payload_(std::forward<P>(payload)) {}

  Kind kind_;
  Payload payload_;
};

// One failed download handed to every caller that waited for the same blob; copies share the error.
struct BlobDownloadFailure {
  std::shared_ptr<const MediaRouteError> error;

  explicit BlobDownloadFailure(MediaRouteError e) : error(std::make_shared<const MediaRouteError>(std::move(e))) {}
  std::string message() const { return error->message(); }
  std::string debug_string() const { return "BlobDownloadFailure(" + error->debug_string() + ")"; }
  zadazi::base::ErrorRef source() const noexcept { return zadazi::base::ErrorRef::of(*error); }
};

// Rejected and NotFoundOrExpired both become ReferenceRejected, TransferFailed becomes HostsUnreachable;
// the rest keep their names, a cleanup failure converting its inner failure the same way.
[[nodiscard]] MediaRouteError to_route_error(MediaDownloadError&& e);
// The held errors come out unchanged; NoHosts becomes "Failed to download from all available media hosts".
[[nodiscard]] zadazi::base::DynError to_dyn_error(MediaDownloadError&& e);

// A host's answer: none below 300; 401 and 403 Rejected, 404 and 410 NotFoundOrExpired, any other
// TransferFailed, each holding the status failure text over an HttpStatusError.
[[nodiscard]] std::optional<MediaDownloadError> classify_http_status(std::uint16_t status);
// A request that failed before a status arrived.
[[nodiscard]] MediaDownloadError transport_failure(zadazi::base::DynError e);
// A failed body transfer: a memory-policy cause first, then a writer failure on the error itself, then a
// byte-budget cause; anything else is TransferFailed holding the error unchanged.
[[nodiscard]] MediaDownloadError classify_download_failure(zadazi::base::DynError e);

}  // namespace orvalis::media
