// The client's small outgoing stanzas and the last step before the wire: presence subscription, chat state,
// the own presence (led by the unified-session stanza), and the send of an already marshalled stanza with
// its format checks.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvalis/core/client_error.h"
#include "orvalis/handlers/presence_error.h"
#include "zadazi/base/bytes.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"

namespace orvalis::client {

class Client;

enum class ChatState : std::uint8_t { Composing = 0, ComposingAudio = 1, Paused = 2 };
// "Typing", "RecordingAudio" or "Idle".
[[nodiscard]] std::string_view chat_state_name(ChatState state) noexcept;

// <presence type="subscribe" to=...>, with a <tctoken> child when a token is given (even an empty one).
[[nodiscard]] zadazi::binary::Node build_presence_subscribe(const zadazi::binary::Jid& to,
                                                            std::optional<std::span<const std::uint8_t>> token);
// <chatstate to=...> with <composing/>, <composing media="audio"/> or <paused/>.
[[nodiscard]] zadazi::binary::Node build_chatstate(const zadazi::binary::Jid& to, ChatState state);
// <presence type="available|unavailable" name=...>.
[[nodiscard]] zadazi::binary::Node build_presence(bool available, std::string_view push_name);
// <ib><unified_session id=.../></ib>.
[[nodiscard]] zadazi::binary::Node build_unified_session(std::string_view id);

// Server time three days ahead, modulo one week, in decimal.
[[nodiscard]] std::string unified_session_id(std::int64_t wall_ms, std::int64_t server_offset_ms);

// One marshalled stanza (format byte 0 and at least one byte after it) onto the current socket.
[[nodiscard]] zadazi::runtime::Task<std::expected<void, ClientError>> send_encoded_node(Client& client,
                                                                                        zadazi::base::Bytes frame);
// Skipped while the transport is down or when the same id went out last; a failure is logged and forgets the id.
[[nodiscard]] zadazi::runtime::Task<void> send_unified_session(Client& client);
// Refused without a push name; availability is led by the unified-session stanza.
[[nodiscard]] zadazi::runtime::Task<std::expected<void, handlers::PresenceError>> send_presence(Client& client,
                                                                                                bool available);
[[nodiscard]] zadazi::runtime::Task<std::expected<void, handlers::PresenceError>> mark_available(Client& client);
[[nodiscard]] zadazi::runtime::Task<std::expected<void, ClientError>> send_chat_state(Client& client,
                                                                                      const zadazi::binary::Jid& chat,
                                                                                      ChatState state);

// Whether availability was announced last (set before the stanza goes out).
[[nodiscard]] bool presence_available(const Client& client) noexcept;
[[nodiscard]] std::uint64_t unified_session_sequence(const Client& client) noexcept;

}  // namespace orvalis::client
