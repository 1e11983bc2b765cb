// The trusted-contact token request: asks the server to issue this account's tokens to contacts, and reads
// the tokens the reply hands back.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"
#include "zadazi/iq/info_query.h"

namespace zadazi::iq {

struct IssuedTcToken {
  binary::Jid jid;
  std::vector<std::uint8_t> token;
  std::int64_t timestamp = 0;  // unix seconds
};

struct TcTokenReplyError {
  std::string text;
  [[nodiscard]] const std::string& message() const noexcept { return text; }
};

// <iq xmlns="privacy" type="set" to=server><tokens><token jid t type="trusted_contact"/>...</tokens></iq>
[[nodiscard]] binary::Node build_tctoken_node(std::span<const binary::Jid> contacts, std::int64_t now_unix_seconds);
[[nodiscard]] InfoQuery build_tctoken_request(std::span<const binary::Jid> contacts, std::int64_t now_unix_seconds);

// The reply's <tokens>: one token per trusted-contact <token> with an address, a time and binary content,
// in reply order. Tokens of another type or without bytes are passed over; a missing <tokens>, a missing
// address or a missing or malformed time fail the reading.
[[nodiscard]] std::expected<std::vector<IssuedTcToken>, TcTokenReplyError> parse_tctoken_response(
    const binary::Node& reply);

}  // namespace zadazi::iq
