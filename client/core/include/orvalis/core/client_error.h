// ClientError, the failure of client operations that need a live, logged-in connection, and IqError, the
// failure of the client's info/query requests. They hold each other (an IQ failure inside a client
// operation; a client state that refused to send a request), so they are declared together.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orvalis/core/iq_error_kind.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/node.h"
#include "zadazi/iq/iq_errors.h"
#include "zadazi/socket/noise_socket.h"

namespace orvalis::client {

class IqError;

class ClientError {
 public:
  enum class Kind : std::uint8_t { NotConnected, Socket, EncryptSend, NotLoggedIn, Iq, Internal };

  static ClientError not_connected() { return ClientError(Kind::NotConnected); }
  static ClientError socket(zadazi::socket::SocketError error);
  static ClientError encrypt_send(zadazi::socket::EncryptSendError error);
  static ClientError not_logged_in() { return ClientError(Kind::NotLoggedIn); }
  static ClientError iq(IqError error);
  static ClientError internal(zadazi::base::DynError error);

  ClientError(ClientError&&) noexcept;
  ClientError& operator=(ClientError&&) noexcept;
  ~ClientError();

  Kind kind() const noexcept { return kind_; }
  const zadazi::socket::SocketError* socket_error() const noexcept;
  const zadazi::socket::EncryptSendError* encrypt_send_error() const noexcept;
  const IqError* iq_error() const noexcept;
  // The IqError of an Iq error, moved out; none for the other kinds.
  std::unique_ptr<IqError> take_iq_error() && noexcept;

  // "client is not connected", "socket error: {}", "encrypt/send error: {}", "client is not logged in",
  // "IQ request failed: {}", "internal client error: {log-safe text of the cause}".
  std::string message() const;
  std::string debug_string() const;
  zadazi::base::ErrorRef source() const noexcept;

 private:
  friend class IqError;
  explicit ClientError(Kind kind);
  Kind kind_;
  std::variant<std::monostate, zadazi::socket::SocketError, zadazi::socket::EncryptSendError, std::unique_ptr<IqError>,
               zadazi::base::DynError>
      payload_;
};

class IqError {
 public:
  enum class Kind : std::uint8_t {
    Timeout,
    NotConnected,
    Socket,
    EncryptSend,
    ClientState,
    Disconnected,
    ServerError,
    UnexpectedResponseType,
    InternalChannelClosed,
    Unclassified,
    DuplicateRequestId,
    EncodeError,
    ParseError,
  };

  static IqError timeout();
  static IqError not_connected();
  static IqError socket(zadazi::socket::SocketError error);
  static IqError encrypt_send(zadazi::socket::EncryptSendError error);
  static IqError client_state(ClientError error);
  // The waiter's failure as its namesake; a server error keeps the whole reply, shared.
  static IqError from_wait(zadazi::iq::IqWaitError error, std::shared_ptr<const zadazi::binary::Node> response = {});
  static IqError unclassified(zadazi::iq::IqWaitError error);
  static IqError duplicate_request_id(std::string id);
  static IqError encode_error(zadazi::base::DynError error);
  static IqError parse_error(zadazi::base::DynError error);
  // A failed send of the request: not connected stays so, socket and send-pipeline failures keep their
  // inner error, any other client error is boxed into ClientState.
  static IqError from_send_failure(ClientError error);

  IqError(IqError&&) noexcept;
  IqError& operator=(IqError&&) noexcept;
  ~IqError();

  Kind kind() const noexcept { return kind_; }
  // The waiter's error of the namesake kinds and of Unclassified.
  const zadazi::iq::IqWaitError* wait_error() const noexcept;
  // ServerError: the server's fields (the reply node dropped), to hand on as a ServerErrorCode.
  const zadazi::iq::ServerErrorCode* server_error() const noexcept;
  const std::shared_ptr<const zadazi::binary::Node>& response() const noexcept { return response_; }
  const ClientError* client_error() const noexcept;
  // EncryptSend: the pipeline's failure.
  const zadazi::socket::EncryptSendError* encrypt_send_error() const noexcept;
  const std::string& request_id() const noexcept { return id_; }

  std::string message() const;
  std::string debug_string() const;
  zadazi::base::ErrorRef source() const noexcept;

 private:
  explicit IqError(Kind kind);
  Kind kind_;
  std::variant<std::monostate, zadazi::socket::SocketError, zadazi::socket::EncryptSendError,
               std::unique_ptr<ClientError>, zadazi::iq::IqWaitError, zadazi::base::DynError>
      payload_;
  std::shared_ptr<const zadazi::binary::Node> response_;
  std::string id_;
};

// The first server error along the chain (a waiter's or an IQ error's ServerError, or a ServerErrorCode),
// classified by its code; the five named codes only with an empty or their canonical text. None when the
// chain holds no server error.
std::optional<IqErrorKind> classify_iq_error(zadazi::base::ErrorRef error);
// That first server error itself, or null.
const zadazi::iq::ServerErrorCode* find_server_error(zadazi::base::ErrorRef error);

// The texts the operation errors that wrap a client state or an IQ failure share with ClientError.
std::string_view not_logged_in_text() noexcept;            // "client is not logged in"
std::string iq_request_failed_text(const IqError& error);  // "IQ request failed: {}"

}  // namespace orvalis::client
