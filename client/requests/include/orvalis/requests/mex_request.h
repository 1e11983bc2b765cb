// MEX queries over the request layer: one persisted GraphQL operation as a typed request. GraphQL errors in
// the reply come back as MexError::GraphQl (never as a response); every other failure of the exchange
// (time-out, connection, server error reply, unreadable reply) as MexError::Request with its IqError.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "orvalis/core/client_error.h"
#include "orvalis/requests/iq_request.h"
#include "zadazi/iq/mex_error.h"

namespace orvalis::client {

class MexError {
 public:
  enum class Kind : std::uint8_t { GraphQl, Request, PayloadParsing, Json, InvalidJid };

  static MexError graphql(std::int32_t code, std::string message, IqError source);
  static MexError request(IqError error);
  // The callers' own readings of "data".
  static MexError payload_parsing(std::string detail);
  static MexError json();
  static MexError invalid_jid();

  Kind kind() const noexcept { return kind_; }
  std::int32_t code() const noexcept { return code_; }
  const std::string& graphql_message() const noexcept { return text_; }
  // GraphQl and Request: the request's failure.
  const IqError* iq_error() const noexcept { return iq_ ? &*iq_ : nullptr; }

  // "MEX GraphQL error: code={}, message='{}'", "IQ request failed", "MEX payload parsing error: {}",
  // "JSON error", "MEX payload contained an invalid JID".
  std::string message() const;

 private:
  explicit MexError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::int32_t code_ = 0;
  std::string text_;
  std::optional<IqError> iq_;
};

[[nodiscard]] zadazi::runtime::Task<std::expected<zadazi::iq::MexResponse, MexError>> mex_query(
    IqLink& link, zadazi::iq::MexQuery query);

}  // namespace orvalis::client
