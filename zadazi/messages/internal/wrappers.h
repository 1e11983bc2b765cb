// The wrapper sub-messages of Message: each holds an inner Message (field 31 in its field 2).
#pragma once

#include "message_schema/message.schema.h"

namespace zadazi::messages_internal {

using message_schema::Message;

template <class W>
[[nodiscard]] const Message* nested(const message_schema::Box<W>& wrapper) {
  return wrapper && wrapper->message ? wrapper->message.get() : nullptr;
}
template <class W>
[[nodiscard]] Message* nested(message_schema::Box<W>& wrapper) {
  return wrapper && wrapper->message ? wrapper->message.get() : nullptr;
}

using WrapperField = message_schema::Box<message_schema::MessageWrapper> Message::*;

// The view-once and other wrappers that one unwrapping step enters after field 31, in its order.
inline constexpr WrapperField kUnwrapOrder[] = {&Message::wrapper_40,           &Message::view_once_wrapper_37,
                                                &Message::view_once_wrapper_55, &Message::view_once_wrapper_59,
                                                &Message::wrapper_53,           &Message::wrapper_58};

}  // namespace zadazi::messages_internal
