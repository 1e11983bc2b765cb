// How an info/query request ends when it does not end in its result: IqWaitError (the core's waiter for
// replies) and ServerErrorCode (a server error detached from its reply). Texts the server supplied are
// never written as received: a short number, a known protocol word, "empty", or "other(len=N)".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zadazi/base/error.h"
#include "zadazi/binary/node.h"

namespace zadazi::iq {

// The server's error, as the reply's <error> child carries it.
struct ServerErrorCode {
  std::uint16_t code = 0;                 // 0 when missing
  std::string text;                       // empty when missing
  std::optional<std::string> error_type;  // the "type" attribute
  std::optional<std::uint32_t> backoff;   // as the server sent it

  // "server error: code=429, text=rate-overlimit, class=None, backoff=Some(30)"
  std::string message() const;
  std::string debug_string() const;
  friend bool operator==(const ServerErrorCode&, const ServerErrorCode&) = default;
};

// Writes a server-supplied text in its log-safe form (the text rule above).
void append_server_text(std::string& out, std::string_view text);
// "code={}, text={}, class={}, backoff={}" with the rule applied to the texts.
void append_server_error_fields(std::string& out, const ServerErrorCode& e);
// ServerError { code: .., text: .., error_type: .., backoff: .. } with the rule applied to the texts.
void append_server_error_debug(std::string& out, std::string_view name, const ServerErrorCode& e);

// "client is not connected": the text of every failure that needs a connection the client does not have.
[[nodiscard]] std::string_view not_connected_text() noexcept;

class IqWaitError {
 public:
  enum class Kind : std::uint8_t {
    Timeout,
    NotConnected,
    Disconnected,
    ServerError,
    UnexpectedResponseType,
    InternalChannelClosed,
  };

  constexpr IqWaitError(Kind kind) noexcept : kind_(kind) {}  // NOLINT: implicit for the kinds without fields
  static IqWaitError disconnected(binary::Node node);
  static IqWaitError server_error(ServerErrorCode server);
  static IqWaitError unexpected_response_type(std::optional<std::string> got);

  Kind kind() const noexcept { return kind_; }
  // Disconnected: the stream-ending node.
  const std::shared_ptr<const binary::Node>& node() const noexcept { return node_; }
  const ServerErrorCode& server() const noexcept { return server_; }
  const std::optional<std::string>& got() const noexcept { return got_; }

  std::string message() const;
  std::string debug_string() const;
  // It is one of the protocol's own errors: the redacted error text writes its message.
  friend void append_redacted(std::string& out, const IqWaitError& e) { out += e.message(); }

 private:
  Kind kind_;
  std::shared_ptr<const binary::Node> node_;
  ServerErrorCode server_;
  std::optional<std::string> got_;
};

std::string_view kind_name(IqWaitError::Kind kind) noexcept;

// "received disconnect node during IQ wait: {}": the node in its log-safe one-line summary.
void append_disconnect_text(std::string& out, const binary::Node& node);
// "received unexpected IQ response type: {}" with the type as None or Some(<rule>).
void append_unexpected_type_text(std::string& out, const std::optional<std::string>& got);

// Reads a reply: "stream:error" or "xmlstreamend" ends the wait (Disconnected); type "error" gives the
// server's error (code 0 and "Malformed error response" when the <error> child is missing); type "result"
// is the result; any other type, or none, is UnexpectedResponseType.
[[nodiscard]] std::expected<binary::Node, IqWaitError> parse_iq_response(binary::Node reply);

}  // namespace zadazi::iq
