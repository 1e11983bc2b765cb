#include "orvalis/core/client_error.h"

#include <fmt/format.h>

#include "zadazi/binary/error.h"

namespace orvalis::client {

namespace base = zadazi::base;
namespace iq = zadazi::iq;
using zadazi::socket::EncryptSendError;
using zadazi::socket::SocketError;

namespace {

template <class T, class V>
const T* held(const V& payload) noexcept {
  return std::get_if<T>(&payload);
}

std::string redacted(const base::DynError& e) { return base::redacted_error_text(e); }

}  // namespace

std::string_view not_logged_in_text() noexcept { return "client is not logged in"; }
std::string iq_request_failed_text(const IqError& error) { return "IQ request failed: " + error.message(); }

ClientError::ClientError(Kind kind) : kind_(kind) {}
ClientError::ClientError(ClientError&&) noexcept = default;
ClientError& ClientError::operator=(ClientError&&) noexcept = default;
ClientError::~ClientError() = default;

ClientError ClientError::socket(SocketError error) {
  ClientError e(Kind::Socket);
  e.payload_ = std::move(error);
  return e;
}
ClientError ClientError::encrypt_send(EncryptSendError error) {
  ClientError e(Kind::EncryptSend);
  e.payload_ = std::move(error);
  return e;
}
ClientError ClientError::iq(IqError error) {
  ClientError e(Kind::Iq);
  e.payload_ = std::make_unique<IqError>(std::move(error));
  return e;
}
ClientError ClientError::internal(base::DynError error) {
  ClientError e(Kind::Internal);
  e.payload_ = std::move(error);
  return e;
}

const SocketError* ClientError::socket_error() const noexcept { return held<SocketError>(payload_); }
const EncryptSendError* ClientError::encrypt_send_error() const noexcept { return held<EncryptSendError>(payload_); }
std::unique_ptr<IqError> ClientError::take_iq_error() && noexcept {
  auto* p = std::get_if<std::unique_ptr<IqError>>(&payload_);
  return p ? std::move(*p) : nullptr;
}

const IqError* ClientError::iq_error() const noexcept {
  const auto* p = held<std::unique_ptr<IqError>>(payload_);
  return p ? p->get() : nullptr;
}

std::string ClientError::message() const {
  switch (kind_) {
    case Kind::NotConnected:
      break;
    case Kind::Socket:
      return "socket error: " + socket_error()->message();
    case Kind::EncryptSend:
      return "encrypt/send error: " + encrypt_send_error()->message();
    case Kind::NotLoggedIn:
      return std::string(not_logged_in_text());
    case Kind::Iq:
      return iq_request_failed_text(*iq_error());
    case Kind::Internal:
      return "internal client error: " + redacted(std::get<base::DynError>(payload_));
  }
  return std::string(iq::not_connected_text());
}

std::string ClientError::debug_string() const {
  std::string out;
  switch (kind_) {
    case Kind::NotConnected:
      return "NotConnected";
    case Kind::Socket:
      base::append_debug_tuple(out, "Socket", socket_error()->debug_string());
      return out;
    case Kind::EncryptSend:
      base::append_debug_tuple(out, "EncryptSend", encrypt_send_error()->debug_string());
      return out;
    case Kind::NotLoggedIn:
      return "NotLoggedIn";
    case Kind::Iq:
      base::append_debug_tuple(out, "Iq", iq_error()->debug_string());
      return out;
    case Kind::Internal:
      base::append_debug_tuple(out, "Internal", redacted(std::get<base::DynError>(payload_)));
      return out;
  }
  return "NotConnected";
}

base::ErrorRef ClientError::source() const noexcept {
  switch (kind_) {
    case Kind::Socket:
      return base::ErrorRef::of(*socket_error());
    case Kind::EncryptSend:
      return base::ErrorRef::of(*encrypt_send_error());
    case Kind::Iq:
      return base::ErrorRef::of(*iq_error());
    case Kind::Internal:
      return std::get<base::DynError>(payload_).view();
    default:
      return {};
  }
}

IqError::IqError(Kind kind) : kind_(kind) {}
IqError::IqError(IqError&&) noexcept = default;
IqError& IqError::operator=(IqError&&) noexcept = default;
IqError::~IqError() = default;

IqError IqError::timeout() { return from_wait(iq::IqWaitError::Kind::Timeout); }
IqError IqError::not_connected() { return from_wait(iq::IqWaitError::Kind::NotConnected); }
IqError IqError::socket(SocketError error) {
  IqError e(Kind::Socket);
  e.payload_ = std::move(error);
  return e;
}
IqError IqError::encrypt_send(EncryptSendError error) {
  IqError e(Kind::EncryptSend);
  e.payload_ = std::move(error);
  return e;
}
IqError IqError::client_state(ClientError error) {
  IqError e(Kind::ClientState);
  e.payload_ = std::make_unique<ClientError>(std::move(error));
  return e;
}
IqError IqError::from_wait(iq::IqWaitError error, std::shared_ptr<const zadazi::binary::Node> response) {
  using W = iq::IqWaitError::Kind;
  Kind kind = Kind::InternalChannelClosed;
  switch (error.kind()) {
    case W::Timeout:
      kind = Kind::Timeout;
      break;
    case W::NotConnected:
      kind = Kind::NotConnected;
      break;
    case W::Disconnected:
      kind = Kind::Disconnected;
      break;
    case W::ServerError:
      kind = Kind::ServerError;
      break;
    case W::UnexpectedResponseType:
      kind = Kind::UnexpectedResponseType;
      break;
    case W::InternalChannelClosed:
      kind = Kind::InternalChannelClosed;
      break;
  }
  IqError e(kind);
  if (kind == Kind::ServerError) e.response_ = std::move(response);
  e.payload_ = std::move(error);
  return e;
}
IqError IqError::unclassified(iq::IqWaitError error) {
  IqError e(Kind::Unclassified);
  e.payload_ = std::move(error);
  return e;
}
IqError IqError::duplicate_request_id(std::string id) {
  IqError e(Kind::DuplicateRequestId);
  e.id_ = std::move(id);
  return e;
}
IqError IqError::encode_error(base::DynError error) {
  IqError e(Kind::EncodeError);
  e.payload_ = std::move(error);
  return e;
}
IqError IqError::parse_error(base::DynError error) {
  IqError e(Kind::ParseError);
  e.payload_ = std::move(error);
  return e;
}

IqError IqError::from_send_failure(ClientError error) {
  switch (error.kind()) {
    case ClientError::Kind::NotConnected:
      return not_connected();
    case ClientError::Kind::Socket:
      return socket(std::get<SocketError>(std::move(error.payload_)));
    case ClientError::Kind::EncryptSend:
      return encrypt_send(std::get<EncryptSendError>(std::move(error.payload_)));
    default:
      return client_state(std::move(error));
  }
}

const iq::IqWaitError* IqError::wait_error() const noexcept { return held<iq::IqWaitError>(payload_); }
const iq::ServerErrorCode* IqError::server_error() const noexcept {
  return kind_ == Kind::ServerError ? &wait_error()->server() : nullptr;
}
const zadazi::socket::EncryptSendError* IqError::encrypt_send_error() const noexcept {
  return held<EncryptSendError>(payload_);
}
const ClientError* IqError::client_error() const noexcept {
  const auto* p = held<std::unique_ptr<ClientError>>(payload_);
  return p ? p->get() : nullptr;
}

std::string IqError::message() const {
  std::string out;
  switch (kind_) {
    case Kind::Socket:
      return "socket error: " + held<SocketError>(payload_)->message();
    case Kind::EncryptSend:
      return "encrypted send pipeline failed: " + held<EncryptSendError>(payload_)->message();
    case Kind::ClientState:
      return "client state prevented send: " + client_error()->message();
    case Kind::Unclassified:
      return "unclassified IQ error: " + wait_error()->message();
    case Kind::DuplicateRequestId:
      out = "IQ request ID is already in flight: ";
      zadazi::binary::append_redacted_id(out, id_);
      return out;
    case Kind::EncodeError:
      return "failed to encode IQ request: " + redacted(std::get<base::DynError>(payload_));
    case Kind::ParseError:
      return "failed to parse IQ response: " + redacted(std::get<base::DynError>(payload_));
    default:  // the waiter's namesakes share its texts
      return wait_error()->message();
  }
}

std::string IqError::debug_string() const {
  std::string out;
  switch (kind_) {
    case Kind::Socket:
      base::append_debug_tuple(out, "Socket", held<SocketError>(payload_)->debug_string());
      return out;
    case Kind::EncryptSend:
      base::append_debug_tuple(out, "EncryptSend", held<EncryptSendError>(payload_)->debug_string());
      return out;
    case Kind::ClientState:
      base::append_debug_tuple(out, "ClientState", client_error()->debug_string());
      return out;
    case Kind::ServerError: {
      out = wait_error()->debug_string();
      if (response_ && out.ends_with(" }")) {
        out.resize(out.size() - 2);
        out += ", response: " + zadazi::binary::node_log_summary(zadazi::binary::NodeView(*response_)) + " }";
      }
      return out;
    }
    case Kind::Unclassified:
      base::append_debug_tuple(out, "Unclassified", wait_error()->debug_string());
      return out;
    case Kind::DuplicateRequestId:
      base::append_debug_tuple(out, "DuplicateRequestId", zadazi::binary::redacted_id(id_));
      return out;
    case Kind::EncodeError:
      base::append_debug_tuple(out, "EncodeError", redacted(std::get<base::DynError>(payload_)));
      return out;
    case Kind::ParseError:
      base::append_debug_tuple(out, "ParseError", redacted(std::get<base::DynError>(payload_)));
      return out;
    default:
      return wait_error()->debug_string();
  }
}

base::ErrorRef IqError::source() const noexcept {
  switch (kind_) {
    case Kind::Socket:
      return base::ErrorRef::of(*held<SocketError>(payload_));
    case Kind::EncryptSend:
      return base::ErrorRef::of(*held<EncryptSendError>(payload_));
    case Kind::ClientState:
      return base::ErrorRef::of(*client_error());
    case Kind::Unclassified:
      return base::ErrorRef::of(*wait_error());
    case Kind::EncodeError:
    case Kind::ParseError:
      return std::get<base::DynError>(payload_).view();
    default:
      return {};
  }
}

std::string IqErrorKind::debug_string() const {
  static constexpr std::string_view kNames[] = {"BadRequest",          "Forbidden",           "RateOverlimit",
                                                "FeatureNotAvailable", "InternalServerError", "Unknown"};
  if (code == Code::Unknown) return fmt::format("Unknown({})", unknown_code);
  return std::string(kNames[static_cast<int>(code)]);
}

namespace {

const iq::ServerErrorCode* server_error_of(base::ErrorRef link) {
  if (const auto* w = link.downcast<iq::IqWaitError>(); w && w->kind() == iq::IqWaitError::Kind::ServerError)
    return &w->server();
  if (const auto* e = link.downcast<IqError>()) return e->server_error();
  return link.downcast<iq::ServerErrorCode>();
}

}  // namespace

const iq::ServerErrorCode* find_server_error(base::ErrorRef error) {
  for (base::ErrorRef link : base::chain(error))
    if (const auto* server = server_error_of(link)) return server;
  return nullptr;
}

std::optional<IqErrorKind> classify_iq_error(base::ErrorRef error) {
  for (base::ErrorRef link : base::chain(error)) {
    const iq::ServerErrorCode* server = server_error_of(link);
    if (server == nullptr) continue;
    struct Named {
      std::uint16_t code;
      IqErrorKind::Code kind;
      std::string_view text;
    };
    static constexpr Named kNamed[] = {{400, IqErrorKind::Code::BadRequest, "bad-request"},
                                       {403, IqErrorKind::Code::Forbidden, "forbidden"},
                                       {429, IqErrorKind::Code::RateOverlimit, "rate-overlimit"},
                                       {452, IqErrorKind::Code::FeatureNotAvailable, "feature-not-available"},
                                       {500, IqErrorKind::Code::InternalServerError, "internal-server-error"}};
    for (const auto& n : kNamed) {
      if (n.code != server->code) continue;
      if (!server->text.empty() && server->text != n.text) return std::nullopt;
      return IqErrorKind{n.kind, 0};
    }
    return IqErrorKind{IqErrorKind::Code::Unknown, server->code};
  }
  return std::nullopt;
}

}  // namespace orvalis::client
