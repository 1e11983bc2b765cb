#include "internal/receipts.h"

#include <platform/log/log.h>

#include <cassert>
#include <vector>

#include "internal/client_impl.h"
#include "internal/stanza_ops.h"
#include "orvalis/client/node_waiters.h"
#include "zadazi/binary/error.h"

namespace orvalis::client {

using zadazi::binary::Jid;
using zadazi::binary::JidServer;
using zadazi::binary::Node;
using zadazi::binary::NodeBuilder;
using zadazi::stanza::is_status_broadcast;
using zadazi::stanza::MessageInfo;

namespace {

constexpr std::string_view kReceiptLog = "Client/Receipt";

// Sent by the account to one other party (another of its devices sent it).
bool is_own_one_to_one(const MessageInfo& info) noexcept {
  return info.is_from_me && info.chat.server != JidServer::Group && !info.is_group && info.recipient.has_value() &&
         info.chat.server != JidServer::Newsletter;
}

bool is_grouped_chat(const Jid& chat) noexcept {
  return chat.server == JidServer::Group || chat.server == JidServer::Broadcast;
}

// <receipt> with "to", "type", "id" and "t" and, for more than one id, a <list> of the others.
NodeBuilder receipt_head(const Jid& chat, std::string_view type, std::span<const std::string> ids, std::string_view t) {
  assert(!ids.empty());
  NodeBuilder b("receipt");
  b.attr_to(chat).attr_str_core("type", type).attr_str_core("id", ids.empty() ? std::string_view() : ids[0]);
  b.attr_str_core("t", t);
  return b;
}

void add_id_list(NodeBuilder& b, std::span<const std::string> ids) {
  if (ids.size() < 2) return;
  std::vector<Node> items;
  items.reserve(ids.size() - 1);
  for (const auto& id : ids.subspan(1)) items.push_back(NodeBuilder("item").attr_str_core("id", id).build());
  std::vector<Node> list;
  list.push_back(NodeBuilder("list").children(std::move(items)).build());
  b.children(std::move(list));
}

std::string_view read_kind(const Jid& chat, bool self, std::string_view plain, std::string_view own) {
  if (is_grouped_chat(chat)) return plain;
  if (chat.server == JidServer::Newsletter) return own;
  return self ? own : plain;
}

}  // namespace

Node delivery_receipt_node(const MessageInfo& info, bool available) {
  const bool status_like = info.is_status_like();
  const bool addressed_to_chat = info.is_group || status_like;
  const bool peer = info.category.is_peer();
  const bool own_one_to_one = is_own_one_to_one(info) && !is_status_broadcast(info.chat);
  NodeBuilder b("receipt");
  b.attr_to(addressed_to_chat ? info.chat : info.sender);
  if (peer) {
    b.attr_str_core("type", "peer_msg");
  } else if (own_one_to_one) {
    b.attr_str_core("type", "sender");
  } else if (!available && !status_like) {
    b.attr_str_core("type", "inactive");
  }
  if (own_one_to_one && !peer) b.attr_jid_core("recipient", info.recipient->to_non_ad());
  if (addressed_to_chat) b.attr_jid_core("participant", info.sender);
  if (status_like) b.attr_str_core("class", "status");
  return b.build();
}

std::optional<Node> delivery_receipt_for(const Client& client, const MessageInfo& info) {
  if (info.id.empty() || info.chat.server == JidServer::Newsletter) return std::nullopt;
  if (!info.category.is_peer() && info.is_from_me) {
    if (!info.recipient || info.chat.server == JidServer::Group || info.is_group || is_status_broadcast(info.chat))
      return std::nullopt;
  }
  Node node = delivery_receipt_node(info, presence_available(client));
  node.attrs.insert("id", zadazi::binary::NodeValue::text(info.id));
  if (platform::log::level_admitted(platform::log::Level::Debug)) {
    const auto* type = node.attr("type");
    const std::string kind = type != nullptr ? std::string(type->text_view()) : std::string("delivery");
    platform::log::debug(kReceiptLog, "Sending {} receipt for message {} to {}", kind,
                         zadazi::binary::redacted_id(info.id.view()),
                         zadazi::binary::redacted_jid(info.sender.parts()));
  }
  return node;
}

std::optional<zadazi::base::Bytes> build_delivery_receipt(const Client& client, const MessageInfo& info) {
  auto node = delivery_receipt_for(client, info);
  if (!node) return std::nullopt;
  auto frame = encode_outgoing_node(client.routing().sent_nodes, *node);
  if (!frame) {
    platform::log::warn(kReceiptLog, "Failed to marshal delivery receipt for message {}: {}",
                        zadazi::binary::redacted_id(info.id.view()), frame.error().message());
    return std::nullopt;
  }
  return std::move(*frame);
}

Node build_read_receipt(const Jid& chat, const std::optional<Jid>& participant, std::span<const std::string> ids,
                        std::string_view t, const std::optional<Jid>& peer_pn, bool self) {
  NodeBuilder b = receipt_head(chat, read_kind(chat, self, "read", "read-self"), ids, t);
  if (participant) b.attr_jid_core("participant", *participant);
  if (is_status_broadcast(chat)) {
    b.attr_str_core("class", "status");
    if (peer_pn) b.attr_jid_core("peer_participant_pn", *peer_pn);
  }
  add_id_list(b, ids);
  return b.build();
}

Node build_played_receipt(const Jid& chat, const std::optional<Jid>& participant, std::span<const std::string> ids,
                          std::string_view t, bool self) {
  NodeBuilder b = receipt_head(chat, read_kind(chat, self, "played", "played-self"), ids, t);
  if (participant && is_grouped_chat(chat)) b.attr_jid_core("participant", *participant);
  add_id_list(b, ids);
  return b.build();
}

Node message_ack_stanza(const MessageInfo& info, const std::optional<Jid>& recipient) {
  NodeBuilder b(info.is_status ? "status" : "message");
  b.attr_str_core("id", info.id.view()).attr_jid_core("from", info.is_group ? info.chat : info.sender);
  if (info.is_status && info.message_type) b.attr_str_core("type", info.message_type->text());
  if (recipient) {
    b.attr_jid_core("recipient", *recipient);
  } else if (info.recipient) {
    b.attr_jid_core("recipient", *info.recipient);
  }
  if (info.is_group) b.attr_jid_core("participant", info.sender);
  return b.build();
}

}  // namespace orvalis::client
