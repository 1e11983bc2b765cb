#include "orvalis/send/actions.h"

#include <utility>

#include "message_schema/control_message.schema.h"
#include "message_schema/message_context_info.schema.h"
#include "orvalis/client/client.h"
#include "orvalis/client/group_routing.h"
#include "orvalis/core/client_error.h"
#include "orvalis/persistence/persistence_manager.h"

namespace orvalis::send {

namespace {

message_schema::MessageKey key_of(const zadazi::binary::Jid& chat, bool from_me, std::string id,
                                  std::optional<std::string> participant) {
  message_schema::MessageKey key;
  key.remote_jid = zadazi::binary::format_jid(chat);
  key.from_me = from_me;
  key.id = std::move(id);
  key.participant = std::move(participant);
  return key;
}

}  // namespace

zadazi::runtime::Task<std::expected<zadazi::binary::MessageKeyTexts, zadazi::base::DynError>> message_key_for_action(
    client::Client& client, const zadazi::binary::MessageRef& target) {
  auto texts = zadazi::binary::message_key_texts(target);
  const bool group = target.chat && target.chat->server == zadazi::binary::JidServer::Group;
  if (!group || !texts.from_me || texts.participant) co_return texts;
  auto info = co_await client::query_group_info_cached(client, *target.chat, false);
  if (!info) co_return std::unexpected(zadazi::base::DynError(std::move(info.error())));
  auto snapshot = client.persistence().device_snapshot();
  if ((*info)->addressing_mode == zadazi::group_routing::AddressingMode::Lid) {
    if (!snapshot || !snapshot->row.lid) co_return std::unexpected(zadazi::base::make_error(std::string(kNoOwnLidForAction)));
    texts.participant = snapshot->row.lid->to_non_ad_string();
  } else {
    if (!snapshot || !snapshot->row.pn)
      co_return std::unexpected(zadazi::base::DynError(client::ClientError::not_logged_in()));
    texts.participant = snapshot->row.pn->to_non_ad_string();
  }
  co_return texts;
}

message_schema::Message build_edit_message(const zadazi::binary::Jid& chat, std::string id,
                                           std::optional<std::string> participant,
                                           const message_schema::Message& content, std::uint64_t edited_at_ms) {
  message_schema::Message m;
  auto& control = m.protocol_message.emplace();
  control.key = key_of(chat, true, std::move(id), std::move(participant));
  control.type = message_schema::ControlMessage::MESSAGE_EDIT;
  control.edited_message = content.deep_clone();
  control.timestamp_ms = edited_at_ms;
  return m;
}

message_schema::Message build_revoke_message(const zadazi::binary::Jid& chat, bool from_me, std::string id,
                                             std::optional<std::string> participant) {
  message_schema::Message m;
  auto& control = m.protocol_message.emplace();
  control.key = key_of(chat, from_me, std::move(id), std::move(participant));
  control.type = message_schema::ControlMessage::REVOKE;
  return m;
}

zadazi::runtime::Task<SendResult> send_pin_message(client::Client& client, zadazi::binary::Jid chat,
                                                   message_schema::MessageKey key, std::int32_t type,
                                                   std::uint32_t duration_seconds, const SendPath& path) {
  const std::int64_t now_ms = client.wall_clock_ms();
  auto message = std::make_shared<message_schema::Message>();
  auto& pin = message->pin_message_63.emplace();
  pin.key = std::move(key);
  pin.pin_type = type;
  pin.field3 = now_ms;
  message->message_context_info.emplace().duration_seconds = duration_seconds;
  co_return co_await send_prepared_message(client, std::move(chat), std::move(message), std::nullopt, std::nullopt,
                                           path);
}

}  // namespace orvalis::send
