#include "orvalis/media/download_errors.h"

#include <fmt/format.h>

#include <array>

#include "zadazi/iq/iq_errors.h"

namespace orvalis::media {

namespace base = zadazi::base;

namespace {

template <class T, class F>
void append_optional(std::string& out, const std::optional<T>& value, F&& write) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  write(*value);
  out += ')';
}

constexpr std::array<std::string_view, 10> kDownloadNames{
    "ResourcePolicy", "Rejected", "NotFoundOrExpired",   "TransferFailed", "WriterIo",
    "Preparation",    "NoHosts",  "NoHostsAfterRefresh", "MediaSession",   "WriterCleanup",
};

struct RouteText {
  std::string_view name, prefix;
};
constexpr std::array<RouteText, 9> kRouteTexts{{
    {"ResourcePolicy", ""},
    {"ReferenceRejected", "the CDN rejected the media reference: "},
    {"HostsUnreachable", "every media host failed: "},
    {"WriterIo", "local media writer failed: "},
    {"NoHosts", "the media route names no hosts"},
    {"NoHostsAfterRefresh", "the refreshed media route names no hosts after CDN rejection: "},
    {"Preparation", "could not prepare the media reference: "},
    {"MediaSession", ""},
    {"WriterCleanup", ""},
}};

std::string summary(const base::DynError& e) { return MediaFailure::of(e).text(); }

std::string session_debug(const MediaSessionFailure& s) {
  std::string out;
  base::DebugStruct(out, "MediaSession")
      .field("force_refresh", s.force_refresh ? "true" : "false")
      .field("source", MediaFailure::of(base::ErrorRef::of(s.error)).text())
      .finish();
  return out;
}

std::string cleanup_debug(std::string failure_debug, base::IoErrorKind kind) {
  std::string out;
  base::DebugStruct(out, "WriterCleanup")
      .field("failure", failure_debug)
      .field("cleanup_kind", base::io_error_kind_name(kind))
      .finish();
  return out;
}

}  // namespace

std::string_view iq_kind_label(client::IqError::Kind kind) noexcept {
  static constexpr std::string_view kLabels[] = {
      "timeout",      "not_connected",          "socket",         "encrypt_send", "client_state",
      "disconnected", "server_rejection",       "unexpected_response_type",    "channel_closed",
      "unclassified", "duplicate_request_id",   "encode",         "parse"};
  return kLabels[static_cast<int>(kind)];
}

MediaFailure MediaFailure::of(base::ErrorRef error) {
  MediaFailure f;
  for (base::ErrorRef link : base::chain(error)) {
    if (!f.preparation) {
      if (const auto* e = link.downcast<MediaRequestError>()) f.preparation = *e;
    }
    const auto* iq = link.downcast<client::IqError>();
    if (!f.iq_kind && iq != nullptr) f.iq_kind = iq_kind_label(iq->kind());
    if (!f.iq_code) {
      if (iq != nullptr) {
        if (const auto* server = iq->server_error()) f.iq_code = server->code;
      } else if (const auto* e = link.downcast<zadazi::iq::IqWaitError>()) {
        if (e->kind() == zadazi::iq::IqWaitError::Kind::ServerError) f.iq_code = e->server().code;
      } else if (const auto* code = link.downcast<zadazi::iq::ServerErrorCode>()) {
        f.iq_code = code->code;
      }
    }
    if (!f.http_status) {
      if (const auto* e = link.downcast<HttpStatusError>()) f.http_status = e->status;
    }
    if (!f.io_kind) {
      if (const auto* e = link.downcast<base::IoError>()) f.io_kind = e->kind();
    }
    if (link.is<MediaDecryptError>()) f.media_validation = true;
  }
  return f;
}

std::string MediaFailure::text() const {
  std::string out = "MediaFailure { preparation: ";
  append_optional(out, preparation, [&](MediaRequestError e) { out += debug_string(e); });
  out += ", iq_kind: ";
  append_optional(out, iq_kind, [&](std::string_view label) { base::append_quoted(out, label); });
  out += ", iq_code: ";
  append_optional(out, iq_code, [&](std::uint16_t c) { out += std::to_string(c); });
  out += ", http_status: ";
  append_optional(out, http_status, [&](std::uint16_t s) { out += std::to_string(s); });
  out += ", io_kind: ";
  append_optional(out, io_kind, [&](base::IoErrorKind k) { out += base::io_error_kind_name(k); });
  out += ", media_validation: ";
  out += media_validation ? "true" : "false";
  out += " }";
  return out;
}

MediaDownloadError MediaDownloadError::media_session(client::IqError error, bool force_refresh) {
  return MediaDownloadError(Kind::MediaSession, MediaSessionFailure{force_refresh, std::move(error)});
}

MediaRouteError MediaRouteError::media_session(client::IqError error, bool force_refresh) {
  return MediaRouteError(Kind::MediaSession, MediaSessionFailure{force_refresh, std::move(error)});
}

MediaDownloadError MediaDownloadError::writer_cleanup(MediaDownloadError failure, base::IoErrorKind cleanup_kind) {
  return MediaDownloadError(Kind::WriterCleanup,
                            Cleanup{std::make_unique<MediaDownloadError>(std::move(failure)), cleanup_kind});
}

const MediaDownloadError* MediaDownloadError::cleanup_failure() const noexcept {
  const auto* c = std::get_if<Cleanup>(&payload_);
  return c != nullptr ? c->failure.get() : nullptr;
}

base::IoErrorKind MediaDownloadError::cleanup_kind() const noexcept {
  const auto* c = std::get_if<Cleanup>(&payload_);
  return c != nullptr ? c->kind : base::IoErrorKind::Other;
}

std::string MediaDownloadError::debug_string() const {
  const std::string_view name = kDownloadNames[static_cast<int>(kind_)];
  std::string out;
  if (const auto* b = buffer_error()) {
    base::append_debug_tuple(out, name, b->debug_string());
  } else if (const auto* e = error()) {
    base::append_debug_tuple(out, name, e->debug_string());
  } else if (const auto* c = std::get_if<Cleanup>(&payload_)) {
    out = cleanup_debug(c->failure->debug_string(), c->kind);
  } else if (const auto* m = session()) {
    out = session_debug(*m);
  } else {
    out = name;
  }
  return out;
}

MediaRouteError MediaRouteError::writer_cleanup(MediaRouteError failure, base::IoErrorKind cleanup_kind) {
  return MediaRouteError(Kind::WriterCleanup,
                         Cleanup{std::make_unique<MediaRouteError>(std::move(failure)), cleanup_kind});
}

const MediaRouteError* MediaRouteError::cleanup_failure() const noexcept {
  const auto* c = std::get_if<Cleanup>(&payload_);
  return c != nullptr ? c->failure.get() : nullptr;
}

std::string MediaRouteError::message() const {
  if (const auto* b = buffer_error()) return b->message();
  if (const auto* c = std::get_if<Cleanup>(&payload_)) {
    return fmt::format("{}; failed to clear the writer: {}", c->failure->message(), base::io_error_kind_name(c->kind));
  }
  if (const auto* m = session()) {
    return fmt::format("failed to obtain media session (forced refresh: {}): {}", m->force_refresh,
                       MediaFailure::of(base::ErrorRef::of(m->error)).text());
  }
  std::string out(kRouteTexts[static_cast<int>(kind_)].prefix);
  if (const auto* e = error()) out += summary(*e);
  return out;
}

std::string MediaRouteError::debug_string() const {
  const std::string_view name = kRouteTexts[static_cast<int>(kind_)].name;
  std::string out;
  if (const auto* b = buffer_error()) {
    base::append_debug_tuple(out, name, b->debug_string());
  } else if (const auto* e = error()) {
    base::append_debug_tuple(out, name, summary(*e));
  } else if (const auto* c = std::get_if<Cleanup>(&payload_)) {
    out = cleanup_debug(c->failure->debug_string(), c->kind);
  } else if (const auto* m = session()) {
    out = session_debug(*m);
  } else {
    out = name;
  }
  return out;
}

base::ErrorRef MediaRouteError::source() const noexcept {
  if (const auto* b = buffer_error()) return base::ErrorRef::of(*b);
  if (const auto* e = error()) return e->view();
  if (const auto* c = std::get_if<Cleanup>(&payload_)) return base::ErrorRef::of(*c->failure);
  if (const auto* m = session()) return base::ErrorRef::of(m->error);
  return {};
}

MediaRouteError to_route_error(MediaDownloadError&& e) {
  using D = MediaDownloadError::Kind;
  using R = MediaRouteError::Kind;
  switch (e.kind_) {
    case D::ResourcePolicy:
      return MediaRouteError::resource_policy(*e.buffer_error());
    case D::Rejected:
    case D::NotFoundOrExpired:
      return MediaRouteError::with(R::ReferenceRejected, std::move(std::get<base::DynError>(e.payload_)));
    case D::TransferFailed:
      return MediaRouteError::with(R::HostsUnreachable, std::move(std::get<base::DynError>(e.payload_)));
    case D::WriterIo:
      return MediaRouteError::with(R::WriterIo, std::move(std::get<base::DynError>(e.payload_)));
    case D::Preparation:
      return MediaRouteError::with(R::Preparation, std::move(std::get<base::DynError>(e.payload_)));
    case D::NoHosts:
      return MediaRouteError::no_hosts();
    case D::NoHostsAfterRefresh:
      return MediaRouteError::with(R::NoHostsAfterRefresh, std::move(std::get<base::DynError>(e.payload_)));
    case D::MediaSession: {
      auto& m = std::get<MediaSessionFailure>(e.payload_);
      return MediaRouteError::media_session(std::move(m.error), m.force_refresh);
    }
    case D::WriterCleanup:
      break;
  }
  auto& cleanup = std::get<MediaDownloadError::Cleanup>(e.payload_);
  return MediaRouteError::writer_cleanup(to_route_error(std::move(*cleanup.failure)), cleanup.kind);
}

base::DynError to_dyn_error(MediaDownloadError&& e) {
  using D = MediaDownloadError::Kind;
  switch (e.kind_) {
    case D::ResourcePolicy:
      return base::DynError(*e.buffer_error());
    case D::NoHosts:
      return base::make_error("Failed to download from all available media hosts");
    case D::NoHostsAfterRefresh:
    case D::WriterCleanup:
      return base::DynError(to_route_error(std::move(e)));
    case D::MediaSession:
      return base::DynError(std::move(std::get<MediaSessionFailure>(e.payload_).error));
    case D::Rejected:
    case D::NotFoundOrExpired:
    case D::TransferFailed:
    case D::WriterIo:
    case D::Preparation:
      break;
  }
  return std::move(std::get<base::DynError>(e.payload_));
}

std::optional<MediaDownloadError> classify_http_status(std::uint16_t status) {
  using D = MediaDownloadError::Kind;
  if (status < 300) return std::nullopt;
  D kind = D::TransferFailed;
  if (status == 401 || status == 403) kind = D::Rejected;
  if (status == 404 || status == 410) kind = D::NotFoundOrExpired;
  return MediaDownloadError::with(kind, download_status_failure(status));
}

MediaDownloadError transport_failure(base::DynError e) {
  return MediaDownloadError::with(MediaDownloadError::Kind::TransferFailed, std::move(e));
}

MediaDownloadError classify_download_failure(base::DynError e) {
  if (const auto* memory = base::find_in_chain_through_io<MemoryPolicyCause>(e)) {
    return MediaDownloadError::resource_policy(memory->error);
  }
  if (const auto* io = e.downcast_ref<base::IoError>()) {
    if (const auto* writer = io->payload_as<WriterIoCause>()) {
      return MediaDownloadError::with(MediaDownloadError::Kind::WriterIo, base::DynError(writer->error));
    }
  }
  if (const auto* budget = base::find_in_chain_through_io<BudgetPolicyCause>(e)) {
    return MediaDownloadError::resource_policy(budget->error);
  }
  return transport_failure(std::move(e));
}

}  // namespace orvalis::media
