// The Signal address of a remote device (the engine's `ProtocolAddress`: a name and a numeric device id,
// whose full text keys every stored session and identity) and the address rules of the client's stores.
#pragma once

#include <optional>
#include <string_view>

#include "zadazi/binary/jid.h"
#include "zadazi/libsignal/protocol/address.h"

namespace zadazi::keys {

using ProtocolAddress = libsignal::core::ProtocolAddress;

// Hosted servers as callers that look up primary identities see them: Hosted as Pn, HostedLid as Lid.
[[nodiscard]] constexpr binary::JidServer unhosted_server(binary::JidServer server) noexcept {
  if (server == binary::JidServer::Hosted) return binary::JidServer::Pn;
  if (server == binary::JidServer::HostedLid) return binary::JidServer::Lid;
  return server;
}

// The "status" companion of an address; none for addresses on the hosted servers.
[[nodiscard]] std::optional<ProtocolAddress> status_address_of(const ProtocolAddress& address);

// The address name before "_status" when that names a phone-number or LID user; none otherwise.
[[nodiscard]] std::optional<std::string_view> status_address_base(std::string_view name);

}  // namespace zadazi::keys
