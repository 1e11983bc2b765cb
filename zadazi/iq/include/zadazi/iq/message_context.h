// The context information of a message's effective content: the message is first unwrapped through its
// view-once and other wrappers (each wrapper once, in a fixed order), then its content fields are searched
// in a fixed order for the first one that carries context information.
#pragma once

namespace message_schema {
struct Message;
struct ContextInfo;
}  // namespace message_schema

namespace zadazi::iq {

// Borrowed from `message`; none when no content carries any.
[[nodiscard]] const message_schema::ContextInfo* context_info(const message_schema::Message& message);

}  // namespace zadazi::iq
