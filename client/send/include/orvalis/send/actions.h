// Actions on an existing message: the key that names it (with the account's own participant filled in for
// its own group messages), the edit and delete-for-everyone control messages, and the pin announcement.
#pragma once

#include <zadazi/runtime/runtime.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "message_schema/common.schema.h"
#include "message_schema/message.schema.h"
#include "orvalis/send/send_entry.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/message_ref.h"

namespace orvalis::client {
class Client;
}

namespace orvalis::send {

inline constexpr const char* kNoOwnLidForAction = "own LID is not known";

// The key texts of the target; the account's own group message without a participant names the own
// address in the group's form. Fails with the group query's error, kNoOwnLidForAction, or not logged in.
[[nodiscard]] zadazi::runtime::Task<std::expected<zadazi::binary::MessageKeyTexts, zadazi::base::DynError>>
message_key_for_action(client::Client& client, const zadazi::binary::MessageRef& target);

// A control message of type 14 carrying the new content and the edit time.
[[nodiscard]] message_schema::Message build_edit_message(const zadazi::binary::Jid& chat, std::string id,
                                                         std::optional<std::string> participant,
                                                         const message_schema::Message& content,
                                                         std::uint64_t edited_at_ms);
// A control message of type 0 naming the message to delete for everyone.
[[nodiscard]] message_schema::Message build_revoke_message(const zadazi::binary::Jid& chat, bool from_me,
                                                           std::string id, std::optional<std::string> participant);

// Type 1 pins for `duration_seconds`, type 2 unpins (duration 0); the key is sent as given.
[[nodiscard]] zadazi::runtime::Task<SendResult> send_pin_message(client::Client& client, zadazi::binary::Jid chat,
                                                                 message_schema::MessageKey key, std::int32_t type,
                                                                 std::uint32_t duration_seconds,
                                                                 const SendPath& path = default_send_path());

}  // namespace orvalis::send
