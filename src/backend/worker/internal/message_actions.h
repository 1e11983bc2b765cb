// The wire messages of the user's actions on existing messages, built from the target's key alone: a
// reaction (plain, or as the add-on a community's announcement group wants), a revoke, an edit and a pin
// or unpin. Pure: the tasks that send them and the handlers that file them are in message_actions.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "message_schema/common.schema.h"
#include "message_schema/message.schema.h"
#include "velmora/content/content.h"

namespace velmora::backend::worker {

inline constexpr std::int64_t kPinSeconds = 604800;  // a pin lasts 7 days

[[nodiscard]] message_schema::MessageKey message_key(const std::string& remote, bool from_me, const std::string& id,
                                                     const std::optional<std::string>& participant);

// Field 46: the target, the emoji (empty takes the reaction back) and the sender time.
[[nodiscard]] message_schema::Message build_reaction_message(message_schema::MessageKey target,
                                                             const std::string& emoji, std::int64_t millis);
// Field 56: the target and the encrypted reaction (ciphertext with its tag, and the IV).
[[nodiscard]] message_schema::Message build_enc_reaction_message(message_schema::MessageKey target,
                                                                 std::string ciphertext, std::string iv);
// Field 12 type 0 for an own message of the chat.
[[nodiscard]] message_schema::Message build_revoke_message(const std::string& chat, const std::string& id);
// Field 12 type 14: the own message's key, the sender time and the edited message.
[[nodiscard]] message_schema::Message build_edit_message(const std::string& chat, const std::string& id,
                                                         const std::optional<std::string>& participant,
                                                         std::int64_t millis, message_schema::Message edited);
// Field 63: type 1 pins for everyone (for 7 days, in the message context), type 2 removes the pin.
[[nodiscard]] message_schema::Message build_pin_message(message_schema::MessageKey target, bool pin,
                                                        std::int64_t millis);

// Contents that the chat's media, document or link lists show.
[[nodiscard]] bool content_in_media_lists(const content::Content& content);

}  // namespace velmora::backend::worker
