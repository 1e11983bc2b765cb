// The user's actions on existing messages: reactions, deletes for everyone, pins, stars and edits. Each
// handler checks and files on the worker thread and leaves the network to a task; a task touches no worker
// state and answers, where an answer is due, with a command. Pins, stars and edits carry request numbers so
// that only the newest request of a message is applied.
#include "worker/internal/message_actions.h"

#include <platform/log/log.h>

#include <algorithm>
#include <chrono>
#include <expected>

#include "message_schema/context_info.schema.h"
#include "message_schema/message_context_info.schema.h"
#include "orvalis/client/client.h"
#include "orvalis/client/group_routing.h"
#include "orvalis/client/msg_secrets_link.h"
#include "orvalis/errors/messaging_errors.h"
#include "orvalis/features/chat_actions.h"
#include "orvalis/persistence/device_accessors.h"
#include "orvalis/persistence/msg_secret_buffer.h"
#include "orvalis/send/send_entry.h"
#include "worker/internal/text_message.h"
#include "worker/internal/web_links.h"
#include "worker/internal/worker.h"
#include "zadazi/binary/jid.h"
#include "zadazi/binary/message_ref.h"
#include "zadazi/messages/message_secret.h"

namespace velmora::backend::worker {

namespace rt = zadazi::runtime;
namespace bin = zadazi::binary;
namespace ms = message_schema;
namespace k = content::kind;
using C = WorkerCommand;
using orvalis::client::MessageOpError;

ms::MessageKey message_key(const std::string& remote, bool from_me, const std::string& id,
                           const std::optional<std::string>& participant) {
  ms::MessageKey key;
  key.remote_jid = remote;
  key.from_me = from_me;
  key.id = id;
  if (participant) key.participant = *participant;
  return key;
}

ms::Message build_reaction_message(ms::MessageKey target, const std::string& emoji, std::int64_t millis) {
  ms::Message m;
  auto& r = m.reaction_message.emplace();
  r.key = std::move(target);
  r.text = emoji;
  r.sender_timestamp_ms = millis;
  return m;
}

ms::Message build_enc_reaction_message(ms::MessageKey target, std::string ciphertext, std::string iv) {
  ms::Message m;
  auto& e = m.enc_addon_message.emplace();
  e.target_message_key = std::move(target);
  e.enc_payload = std::move(ciphertext);
  e.enc_iv = std::move(iv);
  return m;
}

ms::Message build_revoke_message(const std::string& chat, const std::string& id) {
  ms::Message m;
  auto& c = m.protocol_message.emplace();
  c.key = message_key(chat, true, id, std::nullopt);
  c.type = ms::ControlMessage::REVOKE;
  return m;
}

ms::Message build_edit_message(const std::string& chat, const std::string& id,
                               const std::optional<std::string>& participant, std::int64_t millis, ms::Message edited) {
  ms::Message m;
  auto& c = m.protocol_message.emplace();
  c.key = message_key(chat, true, id, participant);
  c.type = ms::ControlMessage::MESSAGE_EDIT;
  c.edited_message = std::move(edited);
  c.timestamp_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(millis, 0));
  return m;
}

ms::Message build_pin_message(ms::MessageKey target, bool pin, std::int64_t millis) {
  ms::Message m;
  auto& p = m.pin_message_63.emplace();
  p.key = std::move(target);
  p.pin_type = pin ? 1 : 2;
  p.field3 = millis;
  if (pin) m.message_context_info.emplace().duration_seconds = static_cast<std::uint32_t>(kPinSeconds);
  return m;
}

bool content_in_media_lists(const content::Content& c) {
  if (std::holds_alternative<k::Image>(c) || std::holds_alternative<k::Video>(c) ||
      std::holds_alternative<k::Document>(c))
    return true;
  const auto* text = std::get_if<k::Text>(&c);
  return text != nullptr && first_web_link(text->text).has_value();
}

namespace {

constexpr std::string_view kActionsNotConnected = "Not connected to WhatsApp";

std::int64_t client_millis(const orvalis::client::Client& client) {
  return std::max<std::int64_t>(client.wall_clock_ms(), 0);
}

// The chat as an address, when there is a client to act through.
std::optional<bin::Jid> action_chat(const Worker& w, const std::string& chat) {
  if (!w.client) return std::nullopt;
  auto jid = bin::parse_jid(chat);
  if (!jid) return std::nullopt;
  return *jid;
}

// The stored sender of someone else's message in a group: the participant of its key.
std::optional<std::string> group_author(const bin::Jid& chat, const archive::StoredMessage& m) {
  if (chat.server != bin::JidServer::Group || m.from_me) return std::nullopt;
  return m.sender;
}

// The account's own address for a group's keys: its LID where the group addresses members by LID and the
// LID is known, else its phone number; outside groups, none is needed.
rt::Task<std::expected<std::optional<std::string>, MessageOpError>> own_participant(orvalis::client::Client& client,
                                                                                    const bin::Jid& chat) {
  auto pn = orvalis::persistence::own_pn(client.persistence());
  if (!pn) co_return std::unexpected(MessageOpError::not_logged_in());
  if (chat.server != bin::JidServer::Group) co_return std::optional<std::string>();
  auto info = co_await orvalis::client::query_group_info_cached(client, chat, false);
  if (info && (*info)->addressing_mode == zadazi::group_routing::AddressingMode::Lid)
    if (auto lid = orvalis::persistence::own_lid(client.persistence()))
      co_return std::optional<std::string>(lid->to_non_ad_string());
  co_return std::optional<std::string>(pn->to_non_ad_string());
}

// ---- reactions ----

struct ReactionInput {
  std::shared_ptr<orvalis::client::Client> client;
  bin::Jid chat;
  std::string remote;
  std::string id;
  std::optional<std::string> participant;
  bool from_me = false;
  std::string emoji;
};

// The add-on form of a community's announcement group: the reaction encrypted with the target's secret.
rt::Task<std::expected<ms::Message, std::string>> encrypted_reaction(ReactionInput& in) {
  if (in.id.empty()) co_return std::unexpected(std::string("target message key missing id"));
  auto own = co_await own_participant(*in.client, in.chat);
  if (!own) co_return std::unexpected(own.error().message());
  const std::string self = own->value_or("");
  std::string author;
  if (in.participant) {
    auto parsed = bin::parse_jid(*in.participant);
    if (!parsed) co_return std::unexpected("invalid participant in target key: " + parsed.error().message());
    author = parsed->to_non_ad_string();
  } else if (in.from_me) {
    author = self;
  } else {
    co_return std::unexpected(std::string("target message key missing participant for group parent"));
  }
  const std::string chat_text = in.chat.to_non_ad_string();
  std::optional<orvalis::store::MessageSecret> secret;
  if (auto buffer = orvalis::client::msg_secret_buffer(*in.client))
    if (auto found = buffer->lookup(chat_text, author, in.id)) secret = found->secret;
  if (!secret)
    co_return std::unexpected("no messageSecret stored for target " + in.id +
                              "; the parent message was not captured (received before this session, or "
                              "msg_secret_policy disabled without a resolver)");
  auto sealed = zadazi::messages::encrypt_enc_reaction(in.emoji, static_cast<std::uint64_t>(client_millis(*in.client)),
                                                       secret->view(), in.id, author, self);
  if (!sealed) co_return std::unexpected(sealed.error().message());
  co_return build_enc_reaction_message(message_key(in.remote, in.from_me, in.id, in.participant),
                                       std::string(sealed->ciphertext.begin(), sealed->ciphertext.end()),
                                       std::string(sealed->iv.begin(), sealed->iv.end()));
}

rt::Task<void> send_reaction_task(ReactionInput in) {
  std::expected<ms::Message, std::string> message;
  bool announce = false;
  if (in.chat.server == bin::JidServer::Group) {
    auto info = co_await orvalis::client::query_group_info_cached(*in.client, in.chat, false);
    if (!info) {
      message = std::unexpected(info.error().message());
    } else {
      announce = (*info)->is_community_announce;
    }
  }
  if (message && announce) {
    message = co_await encrypted_reaction(in);
  } else if (message) {
    message = build_reaction_message(message_key(in.remote, in.from_me, in.id, in.participant), in.emoji,
                                     client_millis(*in.client));
  }
  if (message) {
    orvalis::send::OutgoingMessage outgoing(in.chat, std::make_shared<ms::Message>(std::move(*message)));
    auto sent = co_await orvalis::send::send_message(*in.client, std::move(outgoing));
    if (sent) co_return;
    platform::log::debug(kTarget, "reaction send: {}", sent.error().message());
  } else {
    platform::log::debug(kTarget, "reaction send: {}", message.error());
  }
  // The error may name the chat and the message: it stays out of the warning.
  platform::log::warn(kTarget, "could not send a reaction");
}

// ---- deletes for everyone ----

rt::Task<void> revoke_message_task(std::string chat, std::string id, bin::Jid to,
                                   std::shared_ptr<orvalis::client::Client> client, CommandInbox::Sender commands) {
  std::optional<std::string> error;
  if (!orvalis::persistence::own_pn(client->persistence())) {
    error = MessageOpError::not_logged_in().message();
  } else {
    auto message = std::make_shared<ms::Message>(build_revoke_message(to.to_non_ad_string(), id));
    auto sent = co_await orvalis::send::send_prepared_message(*client, to, std::move(message), std::nullopt,
                                                              orvalis::send::EditKind::Kind::SenderRevoke);
    if (!sent) error = sent.error().message();
  }
  if (error)
    (void)commands.send(WorkerCommand{
        C::SendOutcome{std::move(chat), std::string(), "Could not delete the message for everyone: " + *error}});
}

// Why a message reference cannot be acted on; none when it can.
std::optional<std::string> target_refusal(const bin::Jid& chat, const std::string& id,
                                          const std::optional<bin::Jid>& author, bool from_me) {
  if (id.empty()) return std::string(bin::message(bin::MessageRefError::EmptyMessageId));
  if (auto checked = bin::validate_message_target(chat, zadazi::base::SmallString(id), author, from_me); !checked)
    return std::string(bin::message(checked.error()));
  return std::nullopt;
}

// ---- pins ----

struct PinInput {
  C::PinMessageResult result;
  bin::Jid chat;
  std::optional<bin::Jid> author;
  bool from_me = false;
  std::shared_ptr<orvalis::client::Client> client;
  CommandInbox::Sender commands;
};

rt::Task<std::optional<std::string>> send_pin(PinInput& in) {
  const auto& r = in.result;
  if (auto refused = target_refusal(in.chat, r.id, in.author, in.from_me)) co_return refused;
  if (in.chat.server == bin::JidServer::Broadcast)
    co_return std::string(bin::message(bin::MessageRefError::UnsupportedOrigin));
  std::optional<std::string> participant;
  if (in.author) {
    participant = in.author->to_non_ad_string();
  } else {
    auto own = co_await own_participant(*in.client, in.chat);
    if (!own) co_return own.error().message();
    participant = std::move(*own);
  }
  auto message = std::make_shared<ms::Message>(build_pin_message(
      message_key(in.chat.to_non_ad_string(), in.from_me, r.id, participant), r.pin, client_millis(*in.client)));
  auto sent = co_await orvalis::send::send_prepared_message(*in.client, in.chat, std::move(message), std::nullopt,
                                                            orvalis::send::EditKind::Kind::PinInChat);
  if (!sent) co_return sent.error().message();
  co_return std::nullopt;
}

rt::Task<void> pin_message_task(PinInput in) {
  in.result.error = co_await send_pin(in);
  (void)in.commands.send(WorkerCommand{std::move(in.result)});
}

// ---- stars ----

struct StarInput {
  C::StoreStars result;
  bin::Jid chat;
  std::optional<bin::Jid> author;
  bool from_me = false;
  std::shared_ptr<orvalis::client::Client> client;
  CommandInbox::Sender commands;
};

// Stars travel to the phone as app-state mutations; the archive follows only once the server took it.
rt::Task<std::optional<std::string>> send_star(StarInput& in) {
  const auto& r = in.result;
  if (auto refused = target_refusal(in.chat, r.id, in.author, in.from_me)) co_return refused;
  orvalis::features::ActionMessageKey key{in.chat.to_non_ad(), r.id, in.from_me, std::nullopt};
  if (in.author) key.participant = in.author->to_non_ad();
  auto sent = co_await orvalis::features::star_message(*in.client, std::move(key), r.star);
  if (!sent) co_return sent.error().message();
  co_return std::nullopt;
}

rt::Task<void> star_message_task(StarInput in) {
  in.result.error = co_await send_star(in);
  (void)in.commands.send(WorkerCommand{std::move(in.result)});
}

// ---- edits ----

struct EditInput {
  ms::Message message;
  C::EditedText stored;
  bin::Jid chat;
  std::shared_ptr<orvalis::client::Client> client;
  CommandInbox::Sender commands;
  std::uint64_t request = 0;
  std::string chat_key;
  std::string id;
};

rt::Task<std::optional<MessageOpError>> send_edit(EditInput& in) {
  if (in.id.empty()) co_return MessageOpError(bin::MessageRefError::EmptyMessageId);
  auto participant = co_await own_participant(*in.client, in.chat);
  if (!participant) co_return std::move(participant.error());
  auto message = std::make_shared<ms::Message>(build_edit_message(in.chat.to_non_ad_string(), in.id, *participant,
                                                                  client_millis(*in.client), std::move(in.message)));
  auto sent = co_await orvalis::send::send_prepared_message(*in.client, in.chat, std::move(message), std::nullopt,
                                                            orvalis::send::EditKind::Kind::MessageEdit);
  if (!sent) co_return std::move(sent.error());
  co_return std::nullopt;
}

rt::Task<void> edit_message_task(EditInput in) {
  C::UpdateMessageText out{in.chat_key, in.id, std::move(in.stored), in.request};
  if (auto error = co_await send_edit(in))
    out.outcome = std::unexpected("Could not send the edit: " + error->message());
  (void)in.commands.send(WorkerCommand{std::move(out)});
}

// A request refused on the worker thread takes its result's way back, like every other outcome.
template <typename Result>
void refuse_request(Worker& w, Result result, std::string_view text) {
  result.error = std::string(text);
  (void)w.commands.send(WorkerCommand{std::move(result)});
}

// The chat and the stored message a pin or a star names: its address, its group author and whether it is the
// user's own; otherwise the refusal text.
struct ActionTarget {
  bin::Jid chat;
  std::optional<bin::Jid> author;
  bool from_me = false;
};
std::expected<ActionTarget, std::string_view> action_target(Worker& w, const std::string& chat, const std::string& id,
                                                            std::string_view not_stored) {
  const auto to = action_chat(w, chat);
  if (!to) return std::unexpected(kActionsNotConnected);
  auto target = w.archive.message(chat, id);
  if (!target || !*target) return std::unexpected(not_stored);
  ActionTarget out{*to, std::nullopt, (*target)->from_me};
  if (auto sender = group_author(*to, **target))
    if (auto parsed = bin::parse_jid(*sender)) out.author = *parsed;
  return out;
}

bool mentions_everyone(const std::vector<content::MentionRef>& mentions) {
  return std::any_of(mentions.begin(), mentions.end(), [](const auto& m) { return m.id == "mention-all"; });
}

}  // namespace

void send_reaction(Worker& w, C::SendReaction r) {
  const std::string chat = chat_key_for_text(w, r.chat);
  const auto to = action_chat(w, chat);
  if (!to) {
    report(w, WorkerReport{WorkerReport::Notice{std::string(kActionsNotConnected)}});
    return;
  }
  auto target = w.archive.message(chat, r.id);
  if (!target || !*target) return;
  // Shown at once, whatever becomes of the send.
  if (auto updated = w.archive.set_reaction(chat, r.id, own_chat_key(w), true, r.emoji); !updated) {
    platform::log::warn(kTarget, "could not store a reaction: {}", updated.error().message());
  } else if (*updated) {
    prepare_message_for_view(w, **updated);
    report(w, WorkerReport{WorkerReport::MessageUpdated{std::move(**updated)}});
  }
  w.runtime->spawn_detached(send_reaction_task(
      ReactionInput{w.client, *to, chat, r.id, group_author(*to, **target), (*target)->from_me, std::move(r.emoji)}));
}

void delete_for_everyone(Worker& w, const std::string& chat, const std::string& id) {
  const auto to = action_chat(w, chat);
  if (!to) {
    report(w, WorkerReport{WorkerReport::Notice{std::string(kActionsNotConnected)}});
    return;
  }
  auto before = w.archive.message(chat, id);
  if (auto changed = w.archive.set_message_content(chat, id, k::Revoked{}, false); !changed) {
    platform::log::warn(kTarget, "could not revoke a message: {}", changed.error().message());
  } else if (*changed) {
    report_message(w, chat, id);
    refresh_chat(w, chat);
    if (before && *before && content_in_media_lists((*before)->content))
      report(w, WorkerReport{WorkerReport::ChatMediaChanged{chat}});
  }
  w.runtime->spawn_detached(revoke_message_task(chat, id, *to, w.client, w.commands));
}

std::uint64_t next_pin_request(Worker& w, const std::string& chat, const std::string& id) {
  return ++w.pin_requests[{chat, id}];
}

void pin_message(Worker& w, C::PinMessage p) {
  const std::string chat = chat_key_for_text(w, p.chat);
  C::PinMessageResult result;
  result.chat = chat;
  result.id = p.id;
  result.request = next_pin_request(w, chat, p.id);
  result.generation = w.reset_generation;
  result.pinned_at = unix_now();
  result.expires_at = result.pinned_at + kPinSeconds;
  result.pin = p.pin;
  if (p.pin) {
    auto full = w.archive.pin_limit_reached(chat, result.pinned_at, p.id);
    if (!full || *full) {
      report(w, WorkerReport{WorkerReport::Notice{"This chat already has three pinned messages"}});
      return;
    }
  }
  auto target = action_target(w, chat, p.id, "This message is not stored on this computer");
  if (!target) {
    refuse_request(w, std::move(result), target.error());
    return;
  }
  w.runtime->spawn_detached(pin_message_task(PinInput{std::move(result), std::move(target->chat),
                                                      std::move(target->author), target->from_me, w.client,
                                                      w.commands}));
}

void pin_message_result(Worker& w, C::PinMessageResult r) {
  if (r.generation != w.reset_generation) return;
  const auto current = w.pin_requests.find({r.chat, r.id});
  if (current == w.pin_requests.end() || current->second != r.request) return;
  if (r.error) {
    report(w, WorkerReport{WorkerReport::Notice{*r.error}});
    return;
  }
  auto written = w.archive.upsert_message_pin(r.chat, r.id, r.pin, r.pinned_at, r.pin ? r.expires_at : 0, true, "");
  if (!written) {
    report(w, WorkerReport{WorkerReport::Notice{written.error().message()}});
    return;
  }
  if (!*written) return;
  report(w, WorkerReport{WorkerReport::MessagePinChanged{r.chat, r.id, r.pin}});
  load_pinned_messages(w, r.chat);
}

std::uint64_t next_star_request(Worker& w, const std::string& chat, const std::string& id) {
  return ++w.star_requests[{chat, id}];
}

void star_message(Worker& w, C::StarMessages s) {
  const std::string chat = chat_key_for_text(w, s.chat);
  C::StoreStars result{chat, s.id, std::nullopt, next_star_request(w, chat, s.id), w.reset_generation, s.star};
  auto target = action_target(w, chat, s.id, "This message is not on this computer");
  if (!target) {
    refuse_request(w, std::move(result), target.error());
    return;
  }
  w.runtime->spawn_detached(star_message_task(StarInput{std::move(result), std::move(target->chat),
                                                        std::move(target->author), target->from_me, w.client,
                                                        w.commands}));
}

void store_stars(Worker& w, C::StoreStars s) {
  if (s.generation != w.reset_generation) return;
  const auto current = w.star_requests.find({s.chat, s.id});
  if (current == w.star_requests.end() || current->second != s.request) return;
  if (s.error) {
    report(w, WorkerReport{WorkerReport::Notice{*s.error}});
    return;
  }
  auto written = w.archive.store_star(s.chat, s.id, s.star, unix_now(), false);
  if (!written) {
    report(w, WorkerReport{WorkerReport::Notice{written.error().message()}});
  } else if (*written) {
    report(w, WorkerReport{WorkerReport::StarsChanged{s.chat, s.id, s.star, true}});
  }
}

void edit_message(Worker& w, C::EditMessage e) {
  const std::string chat = chat_key_for_text(w, e.chat);
  const auto to = action_chat(w, chat);
  if (!to) {
    report(w, WorkerReport{WorkerReport::Notice{std::string(kActionsNotConnected)}});
    report_message(w, chat, e.id);
    return;
  }
  auto stored = w.archive.message(chat, e.id);
  if (!stored) {
    report(w, WorkerReport{WorkerReport::Notice{"Could not prepare the message edit"}});
    report_message(w, chat, e.id);
    return;
  }
  const bool everyone_before = *stored && mentions_everyone((*stored)->mentions);
  C::EditedText kept{k::Text{e.text, std::nullopt}, mention_refs_from_texts(w, e.mentions)};
  // An edit does not notify everyone a second time.
  auto wire_mentions = e.mentions;
  if (everyone_before) std::erase(wire_mentions, std::string("mention-all"));
  // The chat's disappearing timer rides in the edited text's context (a plain text has none: it is then
  // sent as an extended text).
  std::optional<ms::ContextInfo> timer_context;
  if (auto timer = w.archive.chat_ephemeral_expiration(chat); timer && *timer && **timer > 0)
    timer_context.emplace().expiration = **timer;
  auto message = build_text_message(e.text, std::move(timer_context), wire_mentions);
  const std::uint64_t request = ++w.edit_requests;
  w.pending_edits[{chat, e.id}].latest = request;
  w.runtime->spawn_detached(edit_message_task(
      EditInput{std::move(message), std::move(kept), *to, w.client, w.commands, request, chat, e.id}));
}

void apply_edit_outcome(Worker& w, C::UpdateMessageText u) {
  const auto entry = w.pending_edits.find({u.chat, u.id});
  if (!u.outcome) {
    report(w, WorkerReport{WorkerReport::Notice{u.outcome.error()}});
    // The window drops its edited copy only for the latest edit.
    if (entry != w.pending_edits.end() && entry->second.latest == u.request) report_message(w, u.chat, u.id);
    return;
  }
  // A newer edit already written, or the message edited or revoked from elsewhere since: nothing to do.
  if (entry == w.pending_edits.end() || entry->second.applied >= u.request) return;
  entry->second.applied = u.request;
  auto before = w.archive.message(u.chat, u.id);
  auto changed = w.archive.edit_message(u.chat, u.id, u.outcome->content, u.outcome->mentions);
  if (!changed) {
    platform::log::warn(kTarget, "could not store an edit: {}", changed.error().message());
    return;
  }
  if (!*changed) return;
  report_message(w, u.chat, u.id);
  refresh_chat(w, u.chat);
  if ((before && *before && content_in_media_lists((*before)->content)) || content_in_media_lists(u.outcome->content))
    report(w, WorkerReport{WorkerReport::ChatMediaChanged{u.chat}});
}

}  // namespace velmora::backend::worker
