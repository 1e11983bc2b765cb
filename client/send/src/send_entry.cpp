#include "orvalis/send/send_entry.h"
#include "orvalis/send/retry_handling.h"

#include <utility>

#include "message_schema/message.schema.h"
#include "orvalis/client/client.h"
#include "orvalis/client/phash_repair.h"
#include "orvalis/client/routing_state.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/send/own_device_send.h"
#include "orvalis/send/phash_mismatch.h"
#include "orvalis/send/send_error.h"
#include "orvalis/send/stanza_children.h"
#include "orvalis/send/tc_tokens.h"
#include "platform/log/log.h"
#include "zadazi/iq/message_id.h"
#include "zadazi/messages/message_helpers.h"
#include "zadazi/messages/outgoing.h"

namespace orvalis::send {

namespace {

using client::Client;
using message_schema::Message;
using zadazi::binary::Jid;
using zadazi::runtime::Task;

std::atomic<std::uint64_t> g_send_count{0};

std::int64_t now_seconds(Client& client) { return std::max<std::int64_t>(client.wall_clock_ms() / 1000, 0); }

std::string new_id(Client& client, std::int64_t seconds) {
  auto snapshot = client.persistence().device_snapshot();
  std::optional<Jid> own_pn = snapshot ? snapshot->row.pn : std::nullopt;
  return zadazi::iq::generate_message_id(static_cast<std::uint64_t>(seconds), own_pn);
}

}  // namespace

std::uint64_t send_count() noexcept { return g_send_count.load(std::memory_order_relaxed); }

Task<SendResult> send_message(Client& client, OutgoingMessage outgoing, std::optional<Jid>* sender_out,
                              const SendPath& path) {
  if (auto reserved = check_reserved_extra_children(outgoing.extra_children); !reserved)
    co_return std::unexpected(classify_message_op_error(std::move(reserved.error())));
  g_send_count.fetch_add(1, std::memory_order_relaxed);

  std::shared_ptr<Message> message = std::move(outgoing.message);
  if (outgoing.ephemeral_expiration && *outgoing.ephemeral_expiration != 0) {
    // The caller may still hold the message: the timer goes into a copy of its own.
    if (message.use_count() > 1) message = std::make_shared<Message>(message->deep_clone());
    if (!zadazi::messages::set_context_expiration(*message, *outgoing.ephemeral_expiration))
      platform::log::warn("orvalis::send", "Could not set contextInfo.expiration on this message type");
  }

  const std::int64_t sent_at = now_seconds(client);
  std::string id = outgoing.message_id ? *outgoing.message_id : new_id(client, sent_at);
  const Jid to = outgoing.to;

  if (to.server == zadazi::binary::JidServer::Newsletter) {
    const std::string_view type = outgoing.stanza_type ? stanza_type_text(*outgoing.stanza_type)
                                                       : zadazi::messages::message_stanza_type(*message);
    auto stanza = build_channel_stanza(to, type, id, *message, std::move(outgoing.extra_children));
    if (auto sent = co_await client.send_node(stanza); !sent)
      co_return std::unexpected(classify_message_op_error(zadazi::base::DynError(std::move(sent.error()))));
    co_return SentMessage{to, std::move(message), std::move(id), std::nullopt};
  }

  auto meta = zadazi::messages::build_meta_node(*message);
  auto biz = build_biz_node(*message, static_cast<std::uint64_t>(sent_at));
  auto children = assemble_derived_children(to, std::move(meta), std::move(biz), std::move(outgoing.extra_children));
  if (!children) co_return std::unexpected(classify_message_op_error(std::move(children.error())));

  E2eSendRequest request;
  request.timestamp = sent_at;
  request.extra_children = std::move(*children);
  request.edit_kind = zadazi::send::send_kind(*message);
  if (!outgoing.message_id)
    request.message_id = id;
  else
    request.message_id = std::move(outgoing.message_id);
  request.sender_out = sender_out;
  request.group_flag = outgoing.group_flag;
  request.skip_device_cache = outgoing.skip_device_cache;
  request.stanza_type = outgoing.stanza_type;
  request.to = to;
  request.message = message;
  auto outcome = co_await send_message_impl(client, std::move(request), path);
  if (!outcome) co_return std::unexpected(classify_message_op_error(std::move(outcome.error())));
  co_return SentMessage{to, std::move(message), std::move(id), std::move(*outcome)};
}

Task<SendResult> send_prepared_message(Client& client, Jid to, std::shared_ptr<Message> message,
                                       std::optional<std::string> message_id, std::optional<EditKind> edit_kind,
                                       const SendPath& path) {
  const std::int64_t sent_at = now_seconds(client);
  const bool given = message_id.has_value();
  std::string id = given ? *message_id : new_id(client, sent_at);
  E2eSendRequest request;
  request.timestamp = sent_at;
  if (auto meta = zadazi::messages::build_meta_node(*message)) request.extra_children.push_back(std::move(*meta));
  request.edit_kind = std::move(edit_kind);
  request.message_id = id;
  request.skip_sent_record = given;
  request.to = to;
  request.message = message;
  auto outcome = co_await send_message_impl(client, std::move(request), path);
  if (!outcome) co_return std::unexpected(classify_message_op_error(std::move(outcome.error())));
  co_return SentMessage{std::move(to), std::move(message), std::move(id), std::move(*outcome)};
}

}  // namespace orvalis::send

namespace orvalis::send {

void install_send_path(client::Client& client) {
  client.routing().hooks.phash_fallback.set([registry = std::make_shared<GroupRefreshRegistry>()](
                                                std::shared_ptr<client::Client> c, client::PhashRepair repair) {
    return handle_phash_mismatch(std::move(c), std::move(repair), registry);
  });
  client.routing().hooks.reissue_tc_tokens.set(
      [](std::shared_ptr<client::Client> c, zadazi::binary::Jid user) -> zadazi::runtime::Task<void> {
        co_await reissue_tc_tokens_after_identity_change(*c, std::move(user));
      });
  (void)install_retry_handling(client);
  install_app_state_peer_sending(client);
}

}  // namespace orvalis::send
