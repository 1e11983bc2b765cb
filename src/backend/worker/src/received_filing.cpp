// The road of one received message (or one the account sent from another device): protocol messages
// applied to what the archive holds, reactions and pins to their filers, live-location positions folded
// into the live location they continue, everything else filed as a new message with its early receipts.
#include <platform/log/log.h>

#include <limits>

#include "message_schema/common.schema.h"
#include "message_schema/context_info.schema.h"
#include "message_schema/control_message.schema.h"
#include "message_schema/message.schema.h"
#include "message_schema/message_context_info.schema.h"
#include "worker/internal/classify.h"
#include "worker/internal/worker.h"
#include "zadazi/binary/jid.h"
#include "zadazi/messages/message_helpers.h"
#include "zadazi/stanza/message_info.h"

namespace velmora::backend::worker {

namespace bin = zadazi::binary;
namespace k = content::kind;
namespace ms = message_schema;

namespace {

constexpr std::string_view kDisappearing = "velmora::disappearing";
constexpr std::int64_t kDefaultPinSeconds = 604800;

std::int64_t seconds_of(const zadazi::stanza::MessageInfo& info) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(info.timestamp.time_since_epoch()).count();
  return s < 0 ? 0 : s;
}
std::int64_t millis_of(const zadazi::stanza::MessageInfo& info) {
  const auto ms = info.timestamp.time_since_epoch().count();
  return ms < 0 ? 0 : ms;
}

bool is_kind(const content::Content& c, std::string_view tag) { return content::content_tags()[c.index()] == tag; }

std::optional<content::Quoted> quoted_context(Worker& w, const ms::Message& inner) {
  const auto* ctx = message_context_info(inner);
  if (!ctx || !ctx->quoted_message_id || ctx->quoted_message_id->empty()) return std::nullopt;
  content::Quoted q;
  q.id = *ctx->quoted_message_id;
  if (ctx->quoted_sender) {
    q.sender = chat_key_for_text(w, *ctx->quoted_sender);
    q.sender_name = sender_label(w, q.sender);
  }
  if (ctx->quoted_chat) q.chat = chat_key_for_text(w, *ctx->quoted_chat);
  if (ctx->quoted_message) {
    if (auto quoted = classify_message_content(*ctx->quoted_message)) {
      q.summary = rewrite_lid_mentions(w, archive::content_preview(*quoted));
      q.labelled = !is_kind(*quoted, "text") && !is_kind(*quoted, "interactive");
    }
    q.mentions = mention_refs_from_texts(w, message_mentioned_ids(*ctx->quoted_message));
  }
  return q;
}

// A timer change that was accepted, as the bubble that tells of it.
void file_timer_notice(Worker& w, const std::string& chat, const std::string& id, const std::string& sender,
                       bool from_me, std::int64_t t, std::uint32_t seconds, std::optional<std::string> push_name) {
  archive::StoredMessage m;
  m.chat = chat;
  m.id = id;
  m.sender = sender;
  m.from_me = from_me;
  if (!from_me) m.sender_name = push_name;
  m.timestamp = t;
  m.content = k::DisappearingTimer{seconds};
  m.status = from_me ? archive::MessageStatus::Sent : archive::MessageStatus::None;
  (void)file_message(w, std::move(m), std::nullopt, push_name, false);
}

void apply_timer_change(Worker& w, const ms::ControlMessage& control, const std::string& chat,
                        const std::string& sender, const zadazi::stanza::MessageInfo& info,
                        const std::optional<std::string>& push_name) {
  if (!control.ephemeral_expiration) {
    platform::log::debug(kDisappearing, "protocol timer update missing expiration");
    return;
  }
  const std::uint32_t expiration = *control.ephemeral_expiration;
  const bool fallback = !control.ephemeral_setting_timestamp;
  const std::int64_t t = fallback
                             ? seconds_of(info)
                             : static_cast<std::int64_t>(std::min<std::uint64_t>(
                                   *control.ephemeral_setting_timestamp, std::numeric_limits<std::int64_t>::max()));
  auto row = w.archive.chat(chat);
  if (!row || !*row) {
    if (auto through = w.archive.chat_removal_through(chat); through && *through && t <= **through) return;
  }
  ensure_chat_row(w, chat, push_name);
  auto set = w.archive.set_ephemeral_expiration(chat, expiration, t);
  const bool accepted = set && *set;
  platform::log::debug(kDisappearing,
                       "protocol timer update: duration={}s timestamp={} fallback_timestamp={} accepted={}", expiration,
                       t, fallback, accepted);
  if (!accepted) return;
  file_timer_notice(w, chat, "velmora-timer-" + std::string(info.id.view()), sender, info.is_from_me, t, expiration,
                    push_name);
  refresh_chat(w, chat);
}

bool is_author(Worker& w, const archive::StoredMessage& stored, const std::string& sender, bool from_me) {
  return (stored.from_me && from_me) ||
         (!stored.from_me && !from_me && chat_key_for_text(w, stored.sender) == chat_key_for_text(w, sender));
}

void apply_revoke(Worker& w, const std::string& chat, const std::string& target, const std::string& sender,
                  bool from_me) {
  w.pending_edits.erase({chat, target});
  // In a one-to-one chat only the author can delete a message for everyone (groups also have admins).
  if (chat_key_class(chat) == 0) {
    auto stored = w.archive.message(chat, target);
    if (stored && *stored && !is_author(w, **stored, sender, from_me)) {
      platform::log::debug(kTarget, "a revoke by someone other than the author was not applied");
      return;
    }
  }
  auto changed = w.archive.set_message_content(chat, target, k::Revoked{}, false);
  if (!changed || !*changed) return;
  report_message(w, chat, target);
  refresh_chat(w, chat);
  report(w, WorkerReport{WorkerReport::ChatMediaChanged{chat}});
}

void apply_edit(Worker& w, const ms::ControlMessage& control, const std::string& chat, const std::string& target,
                const std::string& sender, bool from_me) {
  w.pending_edits.erase({chat, target});
  if (!control.edited_message) return;
  auto edited = classify_message_content(*control.edited_message);
  if (!edited) return;
  auto mentions =
      mention_refs_from_texts(w, message_mentioned_ids(zadazi::messages::innermost(*control.edited_message)));
  auto stored = w.archive.message(chat, target);
  if (!stored || !*stored) return;
  const auto& s = **stored;
  if (!is_author(w, s, sender, from_me)) return;
  // The stored copy's downloaded file stays with the edited content.
  auto carry = [](content::Content& to, const content::Content& from) {
    std::visit(
        [&](auto& t) {
          if constexpr (requires { t.media; }) {
            std::visit(
                [&](const auto& f) {
                  if constexpr (requires { f.media; }) t.media.path = f.media.path;
                },
                from);
          }
        },
        to);
  };
  carry(*edited, s.content);
  auto applied = w.archive.edit_message(chat, target, *edited, mentions);
  if (!applied || !*applied) return;
  report_message(w, chat, target);
  refresh_chat(w, chat);
  if (edited->index() != s.content.index()) report(w, WorkerReport{WorkerReport::ChatMediaChanged{chat}});
}

void file_pin_change(Worker& w, const std::string& chat, const ms::PinMessage& pin,
                     const ms::MessageContextInfo* context, std::int64_t t, const std::string& sender, bool from_me) {
  if (!pin.key || !pin.key->id || pin.key->id->empty()) return;
  const bool pinned = pin.pin_type.value_or(1) != 2;
  const std::int64_t duration =
      context && context->duration_seconds ? static_cast<std::int64_t>(*context->duration_seconds) : kDefaultPinSeconds;
  auto written = w.archive.upsert_message_pin(chat, *pin.key->id, pinned, t, t + duration, from_me, sender);
  if (!written) {
    platform::log::warn(kTarget, "could not store a pin: {}", written.error().message());
    return;
  }
  if (!*written) return;
  load_pinned_messages(w, chat);
}

// Files the message unless the chat was removed after it or the message was deleted here.
bool file_received_record(Worker& w, const std::optional<std::string>& list, archive::StoredMessage m,
                          std::vector<std::uint8_t> raw, std::optional<std::string> push_name, bool new_poll) {
  const std::string chat = m.chat, id = m.id;
  if (!file_message(w, std::move(m), std::move(raw), std::move(push_name), new_poll)) return false;
  if (list) {
    if (auto set = w.archive.set_broadcast_list(chat, id, *list); !set)
      platform::log::warn(kTarget, "could not remember a broadcast list: {}", set.error().message());
  }
  return true;
}

}  // namespace

std::optional<std::string> received_chat_key(Worker& w, const zadazi::stanza::MessageInfo& info) {
  return chat_key_for_info(w, info);
}

bool file_received_message(Worker& w, const zadazi::stanza::MessageInfo& info, const ms::Message& message) {
  learn_source_mappings(w, info);
  if (info.chat.server == bin::JidServer::Broadcast && info.chat.user.view() == "status") return true;
  auto chat_key = received_chat_key(w, info);
  if (!chat_key) {
    platform::log::debug(kTarget, "a broadcast-list message without its sender was not filed");
    return true;
  }
  std::string chat = std::move(*chat_key);
  const bool from_me = info.is_from_me;
  std::string sender;
  std::optional<std::string> list;
  if (from_me) {
    sender = own_chat_key(w);
  } else if (info.chat.server == bin::JidServer::Broadcast) {
    list = info.chat.to_non_ad_string();
    sender = chat;
  } else {
    sender = chat_key_for_jid(w, info.sender);
  }
  std::optional<std::string> push_name;
  if (!info.push_name.view().empty()) push_name = std::string(info.push_name.view());
  const ms::Message& inner = *unwrap_message(message, false);
  const std::string id(info.id.view());
  const std::int64_t t = seconds_of(info);

  if (from_me && info.chat.server == bin::JidServer::Broadcast) {
    if (auto target = reaction_target_id(inner)) {
      if (auto found = w.archive.chat_for_broadcast_message(info.chat.to_non_ad_string(), *target); found && *found)
        chat = **found;
    }
  }
  if (list) {
    std::optional<std::string> referenced;
    if (inner.protocol_message && inner.protocol_message->key && inner.protocol_message->key->id)
      referenced = inner.protocol_message->key->id;
    else
      referenced = reaction_target_id(inner);
    if (referenced) {
      auto here = w.archive.message(chat, *referenced);
      if (here && !*here) {
        if (auto there = w.archive.message(*list, *referenced); there && *there) chat = *list;
      }
    }
  }
  if (!list) {
    if (auto e = zadazi::messages::context_expiration(inner); e && *e != 0) {
      auto stored = w.archive.chat_ephemeral_expiration(chat);
      if (!stored || !*stored) {
        ensure_chat_row(w, chat, push_name);
        (void)w.archive.set_ephemeral_expiration(chat, *e, 0);
      }
    }
  }

  if (const auto* control = inner.protocol_message.get()) {
    const int type = control->type.value_or(0);
    if (type == 3) {
      if (!list) apply_timer_change(w, *control, chat, sender, info, push_name);
      return true;
    }
    if (!control->key || !control->key->id) return true;
    const std::string target = *control->key->id;
    if (type == 0) apply_revoke(w, chat, target, sender, from_me);
    if (type == 14) apply_edit(w, *control, chat, target, sender, from_me);
    return true;
  }
  if (const auto* reaction = inner.reaction_message.get()) {
    if (!reaction->key || !reaction->key->id || reaction->key->id->empty()) return true;
    std::string emoji = trim_unicode_space(reaction->text.value_or(""));
    if (emoji.empty()) emoji = trim_unicode_space(reaction->field3.value_or(""));
    ReactionRecord record;
    record.chat = chat;
    record.target_id = *reaction->key->id;
    record.sender = sender;
    record.from_me = from_me;
    record.emoji = std::move(emoji);
    record.sender_time_ms = reaction->sender_timestamp_ms.value_or(millis_of(info));
    file_reaction(w, std::move(record));
    return true;
  }
  if (const auto* sealed = inner.enc_addon_message.get()) {
    if (!sealed->target_message_key || !sealed->target_message_key->id || sealed->target_message_key->id->empty())
      return true;
    ReactionRecord record;
    record.chat = chat;
    record.target_id = *sealed->target_message_key->id;
    record.sender = sender;
    record.from_me = from_me;
    if (sealed->enc_payload)
      record.enc_payload = std::vector<std::uint8_t>(sealed->enc_payload->begin(), sealed->enc_payload->end());
    if (sealed->enc_iv) record.enc_iv = std::vector<std::uint8_t>(sealed->enc_iv->begin(), sealed->enc_iv->end());
    record.sender_time_ms = millis_of(info);
    file_reaction(w, std::move(record));
    return true;
  }
  if (inner.poll_update_message) {
    // Poll votes are filed by the poll filer, which this build does not have yet.
    platform::log::debug(kTarget, "a poll vote was not filed");
    return true;
  }
  if (const auto* pin = inner.pin_message_63.get()) {
    file_pin_change(w, chat, *pin, inner.message_context_info.get(), t, sender, from_me);
    return true;
  }

  if (apply_live_location_update(w, chat, sender, inner, info)) return true;
  auto content = classify_message_content(message);
  if (!content) return true;
  if (const auto* p = std::get_if<k::PhoneOnly>(&*content);
      p && info.media_type && info.media_type->view() == "livelocation") {
    if (merge_live_location_notice(w, chat, sender, id, t)) return true;
  }
  archive::StoredMessage m;
  m.id = id;
  m.chat = chat;
  m.sender = sender;
  if (!from_me) m.sender_name = push_name;
  m.from_me = from_me;
  m.timestamp = t;
  m.content = std::move(*content);
  m.status = from_me ? archive::MessageStatus::Sent : archive::MessageStatus::None;
  m.quoted = quoted_context(w, inner);
  m.mentions = mention_refs_from_texts(w, message_mentioned_ids(inner));
  m.forwarded = message_is_forwarded(inner);
  m.thumbnail = message_thumbnail(inner);
  auto raw = message.encode_to_vec();

  const bool is_poll = std::holds_alternative<k::Poll>(m.content);
  auto existing = w.archive.message(chat, id);
  const bool new_poll = is_poll && !info.is_offline && existing && !*existing;
  bool early_due = false;
  if (from_me && existing) {
    early_due = !*existing || std::holds_alternative<k::Unsupported>((*existing)->content) ||
                std::holds_alternative<k::PhoneOnly>((*existing)->content);
  }
  if (!file_received_record(w, list, std::move(m), std::vector<std::uint8_t>(raw.begin(), raw.end()), push_name,
                            new_poll))
    return false;
  if (early_due) apply_early_receipts(w, chat, id);
  apply_early_events(w, chat, id);
  return true;
}

}  // namespace velmora::backend::worker
