// Which Signal session decrypts a pairwise message: the sender's plain address, or, for a status broadcast
// while the server's split setting says so, the sender's separate status session.
#pragma once

#include <zadazi/binary/jid.h>
#include <zadazi/libsignal/protocol/address.h>
#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <optional>

namespace zadazi::store {
class AbProps;
}

namespace orvalis::client {

// The split setting's AB property ("status_infra_1_1_session_split"): 0 off; 1 and 2 split only when the
// envelope's source names "status"; 3 split every status broadcast; anything else off.
inline constexpr std::int32_t kStatusSessionSplitCode = 25034;

// The envelope's source: an address and its broadcast marker byte (bit 0: a broadcast).
struct EnvelopeSource {
  zadazi::binary::Jid address;
  std::uint8_t broadcast_marker = 0;
};

// The chat is the status broadcast, or the source is "status" with its broadcast bit set.
[[nodiscard]] bool is_status_envelope(const zadazi::binary::Jid& chat,
                                      const std::optional<EnvelopeSource>& source) noexcept;

// The sender's address, or its status-session address when the split applies (none exists on the hosted
// servers, which keep the plain address).
[[nodiscard]] zadazi::libsignal::core::ProtocolAddress session_address_for_sender(
    const zadazi::binary::Jid& chat, const std::optional<EnvelopeSource>& source, const zadazi::binary::Jid& sender,
    std::int64_t split_setting);

// The same with the split setting read from the AB properties; read only for a status broadcast.
[[nodiscard]] zadazi::runtime::Task<zadazi::libsignal::core::ProtocolAddress> session_address_for_sender(
    zadazi::store::AbProps& ab_props, zadazi::binary::Jid chat, std::optional<EnvelopeSource> source,
    zadazi::binary::Jid sender);

}  // namespace orvalis::client
