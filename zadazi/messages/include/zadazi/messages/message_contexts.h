// The clean-up of a message's contexts before it is copied, and the merge of the message contexts of a
// device-sent wrapper and the message it carries.
#pragma once

#include "message_schema/runtime.h"

namespace message_schema {
struct Message;
struct ContextInfo;
struct MessageContextInfo;
}  // namespace message_schema

namespace zadazi::messages {

// Empties the mention list (15) and field 40, then removes the quote (fields 3, 1, 4 and 2), except when
// `strip_bot_quotes` is false and the quoted participant is a bot address.
void strip_for_copy(message_schema::ContextInfo& context, bool strip_bot_quotes);

// strip_for_copy on every present content's context, then the same walk inside wrappers 40, 37, 55, 59, 53
// and 58, then inside the device-sent wrapper (31).
void clean_message_contexts(message_schema::Message& message, bool strip_bot_quotes);

// The inner context with each absent field filled from a copy of the outer one's; a copy of the outer when
// the inner is absent; none when neither is present.
[[nodiscard]] message_schema::Box<message_schema::MessageContextInfo> merge_message_context(
    message_schema::Box<message_schema::MessageContextInfo> inner,
    const message_schema::Box<message_schema::MessageContextInfo>& outer);

}  // namespace zadazi::messages
