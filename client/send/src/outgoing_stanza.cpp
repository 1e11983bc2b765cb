#include "orvalis/send/outgoing_stanza.h"

#include <utility>

#include "message_schema/control_message.schema.h"
#include "message_schema/media.schema.h"
#include "message_schema/message.schema.h"
#include "zadazi/messages/outgoing.h"

namespace orvalis::send {

namespace {
using message_schema::Message;
using zadazi::binary::Jid;
using zadazi::binary::Node;
using zadazi::binary::NodeBuilder;
using zadazi::binary::NodeValue;

}  // namespace

std::string_view stanza_type_text(MessageStanzaType type) noexcept {
  switch (type) {
    case MessageStanzaType::Text:
      return "text";
    case MessageStanzaType::Media:
      return "media";
    case MessageStanzaType::Reaction:
      return "reaction";
    case MessageStanzaType::Poll:
      return "poll";
    case MessageStanzaType::Event:
      return "event";
    case MessageStanzaType::Pay:
      return "pay";
  }
  return "text";
}

std::optional<std::string_view> channel_content_type(const Message& message) {
  // Field 66 first, field 51 failing that; type value 2 is an image.
  std::optional<std::int32_t> type;
  if (message.video_message_66) {
    type = message.video_message_66->field19 ? static_cast<std::int32_t>(*message.video_message_66->field19) : 0;
  } else if (message.pin_message) {
    type = message.pin_message->pin_type ? static_cast<std::int32_t>(*message.pin_message->pin_type) : 0;
  }
  if (!type) return std::nullopt;
  return *type == 2 ? std::string_view("image") : std::string_view("text");
}

Node build_channel_stanza(const Jid& channel, std::string_view type, std::string_view id, const Message& message,
                          std::vector<Node> extra) {
  NodeBuilder plaintext("plaintext");
  if (auto media = zadazi::messages::message_media_type(message)) plaintext.attr_str_core("mediatype", *media);
  plaintext.bytes_content(message.encode_to_vec());
  std::vector<Node> children;
  children.push_back(plaintext.build());
  if (auto meta = zadazi::messages::build_meta_node(message)) {
    if (auto ct = channel_content_type(message)) meta->attrs.insert_str("contenttype", *ct);
    children.push_back(std::move(*meta));
  }
  for (auto& n : extra) children.push_back(std::move(n));
  return NodeBuilder("message")
      .attr_jid_core("to", channel)
      .attr_str_core("type", type)
      .attr_str_core("id", id)
      .children(std::move(children))
      .build();
}

PeerPriority peer_priority(const Message& message) {
  const Message& inner = zadazi::messages::find_innermost_message(message);
  PeerPriority p;
  if (!inner.protocol_message || !inner.protocol_message->pdo_request) return p;
  const auto type = inner.protocol_message->pdo_request->kind;
  const std::int64_t t = type ? static_cast<std::int64_t>(*type) : 0;
  p.high_force = t == 2 || t == 3 || t == 4 || t == 9;
  p.privacy_sensitive = t == 3;
  return p;
}

Node build_peer_stanza(const Jid& device, std::string_view id, PeerCopy copy, PeerPriority priority) {
  std::vector<Node> children;
  children.push_back(NodeBuilder("meta").attr_str_core("appdata", "default").build());
  children.push_back(NodeBuilder("enc")
                         .attr_str_core("v", "2")
                         .attr_str_core("type", copy.enc_type)
                         .bytes_content(std::move(copy.ciphertext))
                         .build());
  if (copy.device_identity)
    children.push_back(NodeBuilder("device-identity").bytes_content(std::move(*copy.device_identity)).build());
  NodeBuilder b("message");
  b.attr_jid_core("to", device)
      .attr_str_core("id", id)
      .attr_str_core("type", "text")
      .attr_str_core("category", "peer")
      .attr_str_core("push_priority", priority.high_force ? "high_force" : "high");
  if (priority.privacy_sensitive) b.attr_str_core("privacy_sensitive", "1");
  return b.children(std::move(children)).build();
}

Jid status_broadcast_jid() { return Jid("status", zadazi::binary::JidServer::Broadcast, 0, 0); }

void finish_stanza(Node& stanza, bool status_reaction, std::optional<MessageStanzaType> forced) {
  if (status_reaction) stanza.attrs.insert("to", NodeValue::jid(status_broadcast_jid()));
  if (forced) stanza.attrs.insert_str("type", stanza_type_text(*forced));
}

}  // namespace orvalis::send
