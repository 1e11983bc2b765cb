// Small operations on a decoded Message shared by the send path, the receive path and the application:
// the content below the wrapper sub-messages, the view-once test, the text, the context's expiration,
// replacing the context, the forwarded copy and the bot-mention test. None of them fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace message_schema {
struct Message;
struct ContextInfo;
}  // namespace message_schema

namespace zadazi::messages {

using message_schema::ContextInfo;
using message_schema::Message;

// The inner message of field 31, then one level each of 40, 37, 55, 59, 53 and 58, where present.
[[nodiscard]] const Message& innermost(const Message& message);
[[nodiscard]] bool is_view_once(const Message& message);
// The innermost plain text when non-empty, else the text of the innermost field 6; borrowed from `message`.
[[nodiscard]] std::optional<std::string_view> text(const Message& message);
// The first non-zero expiration among the contexts of the message's own contents.
[[nodiscard]] std::optional<std::uint32_t> context_expiration(const Message& message);
// Sets the expiration on the first present content (its context made when missing); false for 0 seconds
// or a message without content.
[[nodiscard]] bool set_context_expiration(Message& message, std::uint32_t seconds);
// Replaces the first present content's context by a copy of `context`; false without content.
[[nodiscard]] bool set_context_info(Message& message, const ContextInfo& context);
// A deep copy with its contexts cleaned, without its message context, counted as one more forward.
[[nodiscard]] Message prepared_for_forward(const Message& message);
// Whether a mention of the innermost content's context names a bot.
[[nodiscard]] bool mentions_bot(const Message& message);

}  // namespace zadazi::messages
