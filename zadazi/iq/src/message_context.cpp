#include "zadazi/iq/message_context.h"

#include "message_schema/context_info.schema.h"
#include "message_schema/message.schema.h"
#include "zadazi/iq/message_contents.h"

namespace zadazi::iq {

namespace {

using message_schema::ContextInfo;
using message_schema::Message;

// The nested message of a wrapper, when there is one.
template <class W>
const Message* nested(const message_schema::Box<W>& wrapper) {
  return wrapper && wrapper->message ? wrapper->message.get() : nullptr;
}

}  // namespace

const ContextInfo* context_info(const Message& message) {
  const Message* m = &message;
  // Each wrapper once, in this order: one met again further in stays wrapped.
  if (const Message* inner = nested(m->field31)) m = inner;
  for (const auto step : {&Message::wrapper_40, &Message::view_once_wrapper_37, &Message::view_once_wrapper_55,
                          &Message::view_once_wrapper_59, &Message::wrapper_53, &Message::wrapper_58}) {
    if (const Message* inner = nested(m->*step)) m = inner;
  }
  for (const ContextSlot* slot : present_content_contexts(*m))
    if (*slot) return slot->get();
  return nullptr;
}

}  // namespace zadazi::iq
