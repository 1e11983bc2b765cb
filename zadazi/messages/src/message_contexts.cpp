#include "zadazi/messages/message_contexts.h"

#include "internal/wrappers.h"
#include "message_schema/common.schema.h"
#include "message_schema/context_info.schema.h"
#include "message_schema/message_context_info.schema.h"
#include "zadazi/binary/jid.h"
#include "zadazi/iq/message_contents.h"
#include "zadazi/send/padding.h"

namespace zadazi::messages {

using message_schema::Box;
using message_schema::ContextInfo;
using message_schema::Message;
using message_schema::MessageContextInfo;

namespace {

bool quotes_bot(const ContextInfo& context) {
  if (!context.quoted_sender) return false;
  const auto jid = binary::parse_jid(*context.quoted_sender);
  return jid && send::is_bot_address(*jid);
}

template <class T>
bool has(const std::optional<T>& v) {
  return v.has_value();
}
template <class T>
bool has(const Box<T>& v) {
  return v.has_value();
}
template <class T>
bool has(const std::vector<T>& v) {
  return !v.empty();
}

template <auto... Fields>
void fill_absent(MessageContextInfo& inner, const MessageContextInfo& outer) {
  ((has(inner.*Fields) ? void() : void(inner.*Fields = outer.*Fields)), ...);
}

}  // namespace

void strip_for_copy(ContextInfo& context, bool strip_bot_quotes) {
  context.mentioned_jids.clear();
  context.field40.clear();
  if (!strip_bot_quotes && quotes_bot(context)) return;
  context.quoted_message.reset();
  context.quoted_message_id.reset();
  context.quoted_chat.reset();
  context.quoted_sender.reset();
}

void clean_message_contexts(Message& message, bool strip_bot_quotes) {
  for (Message* m = &message; m != nullptr; m = messages_internal::nested(m->field31)) {
    for (iq::ContextSlot* slot : iq::present_content_contexts(*m))
      if (*slot) strip_for_copy(**slot, strip_bot_quotes);
    for (const auto step : messages_internal::kUnwrapOrder)
      if (Message* inner = messages_internal::nested(m->*step)) clean_message_contexts(*inner, strip_bot_quotes);
  }
}

Box<MessageContextInfo> merge_message_context(Box<MessageContextInfo> inner, const Box<MessageContextInfo>& outer) {
  if (!outer) return inner;
  if (!inner) return outer;
  using M = MessageContextInfo;
  fill_absent<&M::field1, &M::field2, &M::message_secret, &M::field4, &M::duration_seconds, &M::field6, &M::field7,
              &M::field8, &M::field9, &M::field10, &M::field11, &M::field12, &M::field13, &M::field14, &M::field15,
              &M::field16, &M::field17, &M::field18, &M::field19, &M::field20, &M::field21, &M::field22>(*inner,
                                                                                                         *outer);
  return inner;
}

}  // namespace zadazi::messages
