#include "zadazi/messages/message_helpers.h"

#include <algorithm>
#include <limits>

#include "internal/wrappers.h"
#include "message_schema/context_info.schema.h"
#include "message_schema/media.schema.h"
#include "message_schema/text_message.schema.h"
#include "zadazi/binary/jid.h"
#include "zadazi/iq/message_contents.h"
#include "zadazi/iq/message_context.h"
#include "zadazi/messages/message_contexts.h"
#include "zadazi/send/padding.h"

namespace zadazi::messages {

using messages_internal::kUnwrapOrder;
using messages_internal::nested;

const Message& innermost(const Message& message) {
  const Message* m = &message;
  if (const Message* inner = nested(m->field31)) m = inner;
  for (const auto step : kUnwrapOrder)
    if (const Message* inner = nested(m->*step)) m = inner;
  return *m;
}

bool is_view_once(const Message& message) {
  for (const Message* m = &message; m != nullptr;) {
    if (m->view_once_wrapper_37 || m->view_once_wrapper_55 || m->view_once_wrapper_59) return true;
    if (const Message* inner = nested(m->field31))
      m = inner;
    else
      m = nested(m->wrapper_40);
  }
  const Message& m = innermost(message);
  // The first present of these decides; the video and audio flags sit in fields 20 and 21.
  if (m.image_message) return m.image_message->view_once.value_or(false);
  if (m.video_message) return m.video_message->field20.value_or(false);
  if (m.audio_message) return m.audio_message->field21.value_or(false);
  if (m.text_message) return m.text_message->view_once.value_or(false);
  return false;
}

std::optional<std::string_view> text(const Message& message) {
  const Message& m = innermost(message);
  if (m.text && !m.text->empty()) return std::string_view(*m.text);
  if (m.text_message && m.text_message->text) return std::string_view(*m.text_message->text);
  return std::nullopt;
}

std::optional<std::uint32_t> context_expiration(const Message& message) {
  for (const iq::ContextSlot* slot : iq::present_content_contexts(message))
    if (*slot && (*slot)->expiration.value_or(0) != 0) return (*slot)->expiration;
  return std::nullopt;
}

bool set_context_expiration(Message& message, std::uint32_t seconds) {
  if (seconds == 0) return false;
  const auto slots = iq::present_content_contexts(message);
  if (slots.empty()) return false;
  slots.front()->get_or_insert_default().expiration = seconds;
  return true;
}

bool set_context_info(Message& message, const ContextInfo& context) {
  const auto slots = iq::present_content_contexts(message);
  if (slots.empty()) return false;
  *slots.front() = context;
  return true;
}

Message prepared_for_forward(const Message& message) {
  Message copy = message;
  clean_message_contexts(copy, true);
  copy.message_context_info.reset();
  const auto slots = iq::present_content_contexts(copy);
  if (slots.empty()) return copy;
  ContextInfo& context = slots.front()->get_or_insert_default();
  const std::uint64_t score =
      std::uint64_t{context.forward_count.value_or(0)} + (context.forwarded.value_or(false) ? 1 : 0);
  const auto saturated =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(score, std::numeric_limits<std::uint32_t>::max()));
  // From the fifth forward on the score no longer counts: it reads "forwarded many times".
  context.forward_count = saturated < 5 ? saturated : 127;
  context.forwarded = true;
  return copy;
}

bool mentions_bot(const Message& message) {
  const ContextInfo* context = iq::context_info(message);
  if (context == nullptr) return false;
  for (const std::string& text : context->mentioned_jids) {
    const auto jid = binary::parse_jid(text);
    if (jid && send::is_bot_address(*jid)) return true;
  }
  return false;
}

}  // namespace zadazi::messages
