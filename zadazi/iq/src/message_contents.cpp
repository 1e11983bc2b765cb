#include "zadazi/iq/message_contents.h"

#include "message_schema/ai_response.schema.h"
#include "message_schema/common.schema.h"
#include "message_schema/context_info.schema.h"
#include "message_schema/interactive.schema.h"
#include "message_schema/media.schema.h"
#include "message_schema/message.schema.h"
#include "message_schema/text_message.schema.h"

namespace zadazi::iq {

namespace {

using message_schema::Message;

template <class T>
ContextSlot& slot_of(T& content) {
  if constexpr (requires { content.context_info; })
    return content.context_info;
  else
    return content.field1;  // the one content whose context sits in its first field
}

}  // namespace

ContextSlots present_content_contexts(Message& m) {
  ContextSlots slots;
  auto look = [&](auto& field) {
    if (field) slots.push_back(&slot_of(*field));
  };
  look(m.text_message);
  look(m.image_message);
  look(m.video_message);
  look(m.video_message_66);
  look(m.audio_message);
  look(m.document_message);
  look(m.sticker_message);
  look(m.location_message);
  look(m.live_location_content);
  look(m.contact_card);
  look(m.contacts_array_message);
  look(m.buttons_message);
  look(m.buttons_response_message);
  look(m.list_message);
  look(m.list_response_message);
  look(m.field25);
  look(m.field29);
  look(m.interactive_message);
  look(m.native_flow_response_message);
  look(m.poll_creation_message);
  look(m.poll_creation_message_60);
  look(m.poll_creation_message_64);
  look(m.product_message);
  look(m.order_message);
  look(m.group_invite_message);
  look(m.event_message);
  look(m.sticker_pack_message);
  look(m.field78);
  look(m.poll_creation_message_111);
  look(m.poll_creation_message_119);
  look(m.field10);
  look(m.field54);
  look(m.group_history_message);
  look(m.field83);
  look(m.field88);
  look(m.ai_response_message);
  look(m.field102);
  look(m.field113);
  look(m.field115);
  look(m.field122);
  look(m.field125);
  look(m.field129);
  look(m.image_message_135);
  look(m.field136);
  look(m.video_message_140);
  look(m.field141);
  return slots;
}

ConstContextSlots present_content_contexts(const Message& message) {
  // The walk only reads; the const overload shares it.
  const auto slots = present_content_contexts(const_cast<Message&>(message));
  return ConstContextSlots(slots.begin(), slots.end());
}

}  // namespace zadazi::iq
