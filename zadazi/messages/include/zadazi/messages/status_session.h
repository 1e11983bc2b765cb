// Whether an incoming message is status traffic, and whether, under the server's session-split setting
// ("status_infra_1_1_session_split"), it is decrypted on the status session.
#pragma once

#include <cstdint>

#include "zadazi/stanza/message_info.h"

namespace zadazi::messages {

// The status broadcast chat, or a meta record with session scope "status" and the group-status flag.
[[nodiscard]] bool is_status_message(const stanza::MessageInfo& info) noexcept;
// Modes 1 and 2: only with session scope "status"; mode 3: every status message; other modes: never.
[[nodiscard]] bool uses_status_session(const stanza::MessageInfo& info, std::int64_t split_mode) noexcept;

}  // namespace zadazi::messages
