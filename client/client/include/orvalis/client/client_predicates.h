// Small rules the client's larger operations share: the conversions of a missing session key and a missing
// cached group into their errors, the check of a stanza's numeric time, two address predicates, the "name"
// of a pairing stanza's child, an optional address parsed leniently, the own-user test, the size a
// serialized Signal message needs, the check of expected identities, and a log-safe form of an identifier.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "orvalis/errors/feature_errors.h"
#include "orvalis/requests/received_node.h"
#include "zadazi/binary/jid.h"
#include "zadazi/libsignal/protocol/address.h"
#include "zadazi/libsignal/protocol/error.h"

namespace zadazi::binary {
class Node;
}
namespace orvalis::store {
struct Device;
}
namespace orvalis::handlers {
class Router;
}
namespace zadazi::runtime {
class Runtime;
}

namespace orvalis::client {

class Client;

// The key, or the no-session error holding its own copy of the address.
[[nodiscard]] std::expected<std::array<std::uint8_t, 32>, zadazi::libsignal::protocol::SignalProtocolError>
require_key_for_address(const std::optional<std::array<std::uint8_t, 32>>& key,
                        const zadazi::libsignal::core::ProtocolAddress& address);

inline constexpr std::string_view kNotModifiedUncached = "server returned not-modified group but nothing was cached";
// A not-modified group answer needs the cached metadata; without it the request was invalid.
template <class Metadata>
[[nodiscard]] std::expected<Metadata, GroupError> cached_group_metadata(std::optional<Metadata> cached) {
  if (cached) return std::move(*cached);
  return std::unexpected(GroupError::invalid_request(std::string(kNotModifiedUncached)));
}

// True unless the text is a decimal that fits in 64 bits, optionally after one "+" (leading zeros allowed).
[[nodiscard]] bool is_absent_or_not_u64(const std::optional<std::string_view>& text) noexcept;

// Both are true for no address or an empty user and false on the user servers (phone number, LID, hosted,
// hosted LID); the first is also false for groups, broadcasts and bots, the second only for bots.
[[nodiscard]] bool not_user_group_or_bot(const std::optional<zadazi::binary::Jid>& jid) noexcept;
[[nodiscard]] bool not_user_or_bot(const std::optional<zadazi::binary::Jid>& jid) noexcept;

using UtcMillis = std::chrono::sys_time<std::chrono::milliseconds>;
// A present time unchanged (the process's clock is not read); otherwise the clock's current UTC time.
[[nodiscard]] UtcMillis timestamp_or_now(std::optional<UtcMillis> time);

// Time from a monotonic instant (nanoseconds) to `now`, 0 when `now` is earlier; none without an instant.
[[nodiscard]] std::optional<std::chrono::nanoseconds> elapsed_since(std::optional<std::chrono::nanoseconds> since,
                                                                    std::chrono::nanoseconds now) noexcept;
// The same against the runtime's monotonic clock.
[[nodiscard]] std::optional<std::chrono::nanoseconds> elapsed_since(std::optional<std::chrono::nanoseconds> since,
                                                                    const zadazi::runtime::Runtime& runtime);

// The stanza that gets the dispatch's transport acknowledgement when nothing handles it: an earlier target
// unchanged; none when a handler is registered for the tag; else the stanza when it has an "id" and a "from".
[[nodiscard]] std::optional<SharedReceived> unhandled_stanza_ack_target(std::optional<SharedReceived> earlier,
                                                                        const handlers::Router& router,
                                                                        const zadazi::binary::Node& node,
                                                                        const SharedReceived& stanza);
[[nodiscard]] std::optional<SharedReceived> unhandled_stanza_ack_target(std::optional<SharedReceived> earlier,
                                                                        const Client& client,
                                                                        const zadazi::binary::Node& node,
                                                                        const SharedReceived& stanza);

// The first "name" attribute as text (an address in its text form), the empty text when there is none, and
// none without a node.
[[nodiscard]] std::optional<std::string> name_attr_text(const zadazi::binary::Node* node);

// None for no text and for a text that is no address.
[[nodiscard]] std::optional<zadazi::binary::Jid> parse_optional_jid(const std::optional<std::string_view>& text);

// The user text equals the account's phone-number user (tried first) or its LID user.
[[nodiscard]] bool is_own_user(const std::optional<std::string_view>& user, const store::Device& device) noexcept;

// Bytes of a serialized Signal message: version byte, ratchet key field, the three varint fields, the MAC.
[[nodiscard]] std::size_t signal_record_encoded_len(std::uint32_t counter, std::uint32_t previous_counter,
                                                    std::size_t ciphertext_len) noexcept;

// Every address of the list is in the map with the value it expects (no value, or exactly its key); an
// empty list holds.
using IdentityExpectation = std::pair<std::string, std::optional<std::array<std::uint8_t, 32>>>;
[[nodiscard]] bool identity_expectations_hold(
    std::span<const IdentityExpectation> entries,
    const std::unordered_map<std::string, std::optional<std::array<std::uint8_t, 32>>>& identities);

// "label=id#" and 16 lower-case hex digits of an HMAC-SHA256 of the value under a key drawn once per
// process: the same value reads the same within one run and differently in the next.
[[nodiscard]] std::string redacted_field(std::string_view label, std::string_view value);

}  // namespace orvalis::client
