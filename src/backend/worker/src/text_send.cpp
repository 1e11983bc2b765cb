// Sending a text: the refusals, the message built (plain or extended text with its reply, mentions and
// preview), filed as pending before anything goes out, and the send task that hands it to the client and
// answers with its outcome as a command. The task touches no worker state.
#include <platform/log/log.h>

#include "message_schema/context_info.schema.h"
#include "message_schema/media.schema.h"
#include "message_schema/message.schema.h"
#include "message_schema/text_message.schema.h"
#include "orvalis/client/client.h"
#include "orvalis/client/group_routing.h"
#include "orvalis/core/lifecycle.h"
#include "orvalis/send/send_entry.h"
#include "worker/internal/text_message.h"
#include "worker/internal/web_links.h"
#include "worker/internal/worker.h"
#include "zadazi/binary/jid.h"
#include "zadazi/iq/message_id.h"
#include "zadazi/messages/message_helpers.h"
#include "zadazi/runtime/oneshot.h"

namespace velmora::backend::worker {

namespace rt = zadazi::runtime;
namespace bin = zadazi::binary;
namespace ms = message_schema;
using C = WorkerCommand;

namespace {

constexpr std::string_view kNotConnectedText = "Not sent: Velmora is not connected to WhatsApp.";
constexpr std::string_view kReplyUnavailable =
    "Not sent: the message you’re replying to isn’t available on this computer. Cancel the reply to send without "
    "a quote.";

struct ReplyContextBuilt {
  ms::ContextInfo context;
  content::Quoted quoted;
};

// The quote of a reply: the replied-to message as the archive keeps it. None when it is not there.
std::optional<ReplyContextBuilt> build_reply_context(Worker& w, const std::string& chat, const ReplyContext& reply) {
  const std::string where = reply.chat ? chat_key_for_text(w, *reply.chat) : chat;
  auto stored = w.archive.message(where, reply.message_id);
  if (!stored || !*stored) return std::nullopt;
  const auto& m = **stored;
  ReplyContextBuilt out;
  auto& ctx = out.context;
  ctx.quoted_message_id = m.id;
  std::string participant = m.from_me ? (w.me_pn ? *w.me_pn : own_chat_key(w)) : m.sender;
  ctx.quoted_sender = participant;
  if (where != chat) ctx.quoted_chat = where;
  std::optional<ms::Message> quoted;
  if (auto raw = w.archive.raw_message(where, m.id); raw && *raw) {
    if (auto decoded = ms::Message::decode(**raw)) {
      decoded->message_context_info.reset();
      quoted = std::move(*decoded);
    }
  }
  if (!quoted) {
    if (const auto* p = std::get_if<content::kind::PhoneOnly>(&m.content); p && p->view_once) {
      std::uint8_t kind = 0;
      if (p->once == settings::MediaKind::Video) kind = 1;
      if (p->once == settings::MediaKind::Voice) kind = 2;
      if (p->once == settings::MediaKind::Audio) kind = 3;
      auto placeholder = placeholder_quoted_media(kind);
      if (placeholder.quoted_message) quoted = *placeholder.quoted_message;
    } else {
      ms::Message text;
      text.text = archive::content_preview(m.content);
      quoted = std::move(text);
    }
  }
  ctx.quoted_message = std::move(*quoted);
  strip_mention_all(ctx);
  out.quoted.id = m.id;
  out.quoted.chat = where != chat ? std::optional(where) : std::nullopt;
  out.quoted.sender = m.sender;
  out.quoted.sender_name = sender_label(w, m.sender);
  out.quoted.summary = archive::content_preview(m.content);
  out.quoted.labelled = !std::holds_alternative<content::kind::Text>(m.content) &&
                        !std::holds_alternative<content::kind::Interactive>(m.content);
  out.quoted.mentions = m.mentions;
  return out;
}

void refuse(Worker& w, SendRefusal reason, const std::string& chat, const C::TextMessage& message,
            std::optional<std::string> reply, std::string_view text) {
  report(w, WorkerReport{WorkerReport::SendRefused{static_cast<std::uint8_t>(reason), chat, std::move(reply),
                                                   message.text, std::string(text)}});
}

struct SendInput {
  std::string chat;
  std::string id;
  std::shared_ptr<ms::Message> message;
  std::optional<std::uint32_t> expiration;
  bin::Jid recipient;
  std::shared_ptr<orvalis::client::Client> client;
  CommandInbox::Sender commands;
};

rt::Task<std::optional<std::string>> save_audience(SendInput& in) {
  auto info = co_await orvalis::client::query_group_info_cached(*in.client, in.recipient, false);
  if (!info) co_return info.error().message();
  C::GroupMessageAudience audience;
  audience.chat = in.chat;
  audience.id = in.id;
  for (const auto& p : (*info)->participants) audience.recipients.push_back(p.to_non_ad_string());
  for (const auto& pair : (*info)->lid_to_pn_map.entries)
    audience.lid_pairs.emplace_back(std::string(pair.lid.view()), std::string(pair.pn.user.view()));
  auto [tx, rx] = rt::make_oneshot<bool>();
  auto sender = std::make_shared<rt::OneshotSender<bool>>(std::move(tx));
  audience.reply = std::make_shared<std::function<void(bool)>>([sender](bool saved) { (void)sender->send(saved); });
  if (!in.commands.send(WorkerCommand{std::move(audience)})) co_return std::string("The application is shutting down");
  auto saved = co_await rx.receive();
  if (!saved || !*saved) co_return std::string("Could not save the group message recipients");
  co_return std::nullopt;
}

rt::Task<void> send_message_task(SendInput in) {
  std::optional<std::string> error;
  if (in.recipient.server == bin::JidServer::Group) error = co_await save_audience(in);
  if (!error && in.id.empty()) error = std::string("message id cannot be empty");
  if (!error) {
    orvalis::send::OutgoingMessage outgoing(in.recipient, in.message);
    outgoing.message_id = in.id;
    outgoing.ephemeral_expiration = in.expiration;
    auto sent = co_await orvalis::send::send_message(*in.client, std::move(outgoing));
    if (!sent) error = sent.error().message();
  }
  (void)in.commands.send(WorkerCommand{C::SendOutcome{std::move(in.chat), std::move(in.id), std::move(error)}});
}

bool connected(const std::shared_ptr<orvalis::client::Client>& client) {
  return client && (client->lifecycle().snapshot() & orvalis::client::snapshot_bit::TransportUp) != 0;
}

}  // namespace

void send_text(Worker& w, C::SendText send) {
  const std::string chat = send.chat;
  auto& message = send.message;
  std::optional<ReplyContext> reply = message.reply;
  if (!reply && message.quoted && !message.quoted->id.empty())
    reply = ReplyContext{message.quoted->id, message.quoted->chat};
  const std::optional<std::string> reply_id = reply ? std::optional(reply->message_id) : std::nullopt;
  std::optional<ReplyContextBuilt> built;
  if (reply) {
    built = build_reply_context(w, chat, *reply);
    if (!built) {
      refuse(w, SendRefusal::ReplyUnavailable, chat, message, reply_id, kReplyUnavailable);
      return;
    }
  }
  auto recipient = bin::parse_jid(chat);
  if (!connected(w.client) || !recipient) {
    refuse(w, SendRefusal::NotConnected, chat, message, reply_id, kNotConnectedText);
    return;
  }
  auto mentions = message.mentions;
  auto built_message = std::make_shared<ms::Message>(
      build_text_message(message.text, built ? std::optional(built->context) : std::nullopt, mentions));
  std::optional<content::LinkPreview> kept;
  if (message.preview && !w.link_previews_disabled)
    kept = attach_link_preview(*built_message, message.text, *message.preview);
  std::optional<std::uint32_t> expiration;
  if (auto e = w.archive.chat_ephemeral_expiration(chat); e && *e && **e > 0) {
    if (zadazi::messages::set_context_expiration(*built_message, **e)) expiration = **e;
  }
  std::optional<bin::Jid> own;
  if (w.me_pn)
    if (auto parsed = bin::parse_jid(*w.me_pn)) own = *parsed;
  std::int64_t millis = w.client->wall_clock_ms();
  if (millis < 0) millis = 0;
  const std::string id = zadazi::iq::generate_message_id(static_cast<std::uint64_t>(millis / 1000), own);

  archive::StoredMessage m;
  m.chat = chat;
  m.id = id;
  m.sender = own_chat_key(w);
  m.from_me = true;
  m.timestamp = unix_now();
  m.content = content::kind::Text{message.text, kept};
  m.status = archive::MessageStatus::Pending;
  if (built) m.quoted = std::move(built->quoted);
  m.mentions = mention_refs_from_texts(w, mentions);
  auto raw = built_message->encode_to_vec();
  if (!file_message(w, std::move(m), std::vector<std::uint8_t>(raw.begin(), raw.end()), std::nullopt, false)) {
    report(w, WorkerReport{WorkerReport::Notice{"Message not sent: the message could not be saved on this computer"}});
    return;
  }
  w.runtime->spawn_detached(
      send_message_task(SendInput{chat, id, std::move(built_message), expiration, *recipient, w.client, w.commands}));
}

void send_finished(Worker& w, C::SendOutcome outcome) {
  if (outcome.id.empty()) {
    // A send that failed before it had a message: only the reason is left to show.
    if (outcome.error) report(w, WorkerReport{WorkerReport::Notice{*outcome.error}});
    return;
  }
  const auto status = outcome.error ? archive::MessageStatus::Failed : archive::MessageStatus::Sent;
  // On success the server's acknowledgement still moves the message to the server's time.
  if (outcome.error) w.pending_sends.erase(outcome.id);
  if (auto set = w.archive.set_message_status(outcome.chat, outcome.id, status, unix_now()); !set) {
    platform::log::warn(kTarget, "could not record a send outcome: {}", set.error().message());
    return;
  }
  if (outcome.error) {
    platform::log::warn(kTarget, "could not send a message: {}", *outcome.error);
    report(w, WorkerReport{WorkerReport::Notice{"Message not sent: " + *outcome.error}});
  }
  report_message(w, outcome.chat, outcome.id);
  refresh_chat(w, outcome.chat);
}

void group_message_audience(Worker& w, C::GroupMessageAudience audience) {
  for (const auto& [lid, pn] : audience.lid_pairs) record_lid_mapping(w, lid, pn);
  const bool saved = save_group_message_audience(w, audience.chat, audience.id, audience.recipients);
  if (audience.reply && *audience.reply) (*audience.reply)(saved);
}

}  // namespace velmora::backend::worker
