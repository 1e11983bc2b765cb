// What the send path derives from an outgoing Message alone to describe it to the server: the stanza's
// "type", the enc node's "type", "mediatype" and "decrypt-fail", the "meta" child, the content of the
// pkmsg "device-identity" child, and the participant node that carries one device's ciphertext. Every
// rule looks at the innermost content; only the device-identity choice can fail.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/node.h"
#include "zadazi/libsignal/protocol/error.h"

namespace message_schema {
struct Message;
struct ADVSignedDeviceIdentity;
}  // namespace message_schema

namespace zadazi::messages {

// The content below every wrapper the send path knows (the device-sent wrapper last at each level).
[[nodiscard]] const message_schema::Message& find_innermost_message(const message_schema::Message& message);

// "pkmsg" for a pre-key message, "msg" for a normal one; none for the other kinds.
[[nodiscard]] std::optional<std::string_view> enc_type_for_ciphertext(libsignal::protocol::MessageKind kind) noexcept;

// <to jid=device><enc v="2" type=... [mediatype=...] [decrypt-fail="hide"]>ciphertext</enc></to>
[[nodiscard]] binary::Node enc_participant_node(std::vector<std::uint8_t> ciphertext, std::string_view enc_type,
                                                const binary::Jid& device, std::optional<std::string_view> media_type,
                                                bool hide_decrypt_fail);

// The sending identity's role: 0 none needed, 1 and 3 when present, 2 required, 4 no role (a fault).
[[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, base::DynError> device_identity_node_for_role(
    bool include, const message_schema::ADVSignedDeviceIdentity* adv_identity, std::uint8_t role_code);

[[nodiscard]] std::optional<std::string_view> message_media_type(const message_schema::Message& message);
[[nodiscard]] bool should_hide_decrypt_fail(const message_schema::Message& message);
[[nodiscard]] std::string_view message_stanza_type(const message_schema::Message& message);
[[nodiscard]] std::optional<binary::Node> build_meta_node(const message_schema::Message& message);
[[nodiscard]] bool message_has_group_history(const message_schema::Message& message);

}  // namespace zadazi::messages
