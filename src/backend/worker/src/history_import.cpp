// The history import: the blob inflated and scanned as a stream, one conversation decoded at a time, each
// stored message walked through the same classification as a live one.
#include "worker/internal/history_import.h"

#include <fmt/format.h>

#include <limits>

#include "message_schema/common.schema.h"
#include "message_schema/context_info.schema.h"
#include "message_schema/control_message.schema.h"
#include "message_schema/history_sync.schema.h"
#include "message_schema/message.schema.h"
#include "message_schema/message_context_info.schema.h"
#include "message_schema/web_message_info.schema.h"
#include "velmora/archive/records.h"
#include "worker/internal/classify.h"
#include "worker/internal/worker.h"
#include "zadazi/history_sync/scanner.h"
#include "zadazi/messages/message_helpers.h"

namespace velmora::backend::worker {

namespace ms = message_schema;
namespace k = content::kind;

namespace {

constexpr std::int32_t kEditType = 14;
constexpr std::int32_t kRevokeType = 0;
constexpr std::int32_t kSecretEditType = 2;

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::int64_t saturating_ms(std::int64_t seconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (seconds > kMax / 1000) return kMax;
  if (seconds < kMin / 1000) return kMin;
  return seconds * 1000;
}

bool has_id(const ms::MessageKey* key) { return key != nullptr && key->id && !key->id->empty(); }

// Step 11: who sent a message of the chunk.
std::optional<std::string> sender_of(const ms::WebMessageInfo& w, const ms::MessageKey& key) {
  if (w.participant) {
    if (!w.participant->empty()) return w.participant;
    return key.remote_jid;
  }
  if (key.participant && !key.participant->empty()) return key.participant;
  return key.remote_jid;
}

// A missed call the phone kept as a stub without body, by stub type.
std::optional<k::Call> missed_call(std::int32_t stub) {
  if (stub != 40 && stub != 41 && stub != 45 && stub != 46) return std::nullopt;
  k::Call c;
  c.video = stub == 41 || stub == 46;
  c.group = stub == 45 || stub == 46;
  c.status = settings::CallStatus::Missed;
  return c;
}

std::uint8_t status_of(const ms::WebMessageInfo& w, bool from_me, std::string_view chat) {
  const std::optional<std::int32_t> s = w.status;
  if (!from_me) return s == 5 ? 5 : 0;
  std::uint8_t status = 2;
  if (s) {
    switch (*s) {
      case 0: status = 6; break;
      case 1: status = 1; break;
      case 2: status = 2; break;
      case 3: status = 3; break;
      case 4: status = 4; break;
      case 5: status = 5; break;
      default: status = 2; break;
    }
  }
  const bool settled = s && (*s == 0 || *s == 4 || *s == 5);
  if (chat_key_class(chat) == 1 || settled) return status;
  for (const auto& r : w.receipts)
    if (r.field3 && *r.field3 >= 1) return 4;
  if (!s || *s == 1 || *s == 2) {
    for (const auto& r : w.receipts)
      if (r.field2 && *r.field2 >= 1) return 3;
  }
  return status;
}

std::optional<HistoryQuote> quote_of(const ms::Message& used) {
  const auto* ctx = message_context_info(used);
  if (!ctx || !ctx->quoted_message_id || ctx->quoted_message_id->empty()) return std::nullopt;
  HistoryQuote q;
  q.id = *ctx->quoted_message_id;
  if (ctx->quoted_sender && !ctx->quoted_sender->empty()) q.participant = ctx->quoted_sender;
  q.chat = ctx->quoted_chat;
  if (ctx->quoted_message) {
    if (auto quoted = classify_message_content(*ctx->quoted_message)) {
      q.preview = archive::content_preview(*quoted);
      const auto tag = content::content_tags()[quoted->index()];
      q.labelled = tag != "text" && tag != "interactive";
    }
  }
  return q;
}

std::optional<Bytes> secret_of(const ms::WebMessageInfo& w, const ms::Message& m, const ms::Message& u) {
  if (w.message_secret) return bytes_of(*w.message_secret);
  for (const auto* level : {&m, &u})
    if (level->message_context_info && level->message_context_info->message_secret)
      return bytes_of(*level->message_context_info->message_secret);
  return std::nullopt;
}

void walk_message(const ms::HistorySyncMessage& element, HistoryChat& chat) {
  auto& d = chat.diagnostics;
  if (!element.message) {
    ++d.missing_envelope;
    return;
  }
  const ms::WebMessageInfo& w = *element.message;
  if (!has_id(w.key.get())) {
    ++d.missing_key;
    return;
  }
  const ms::MessageKey& key = *w.key;
  std::string id = *key.id;
  const bool from_me = key.from_me.value_or(false);
  const std::int64_t time = w.timestamp.value_or(0);
  std::optional<std::int64_t> order;
  if (element.history_order && *element.history_order >= 0) order = element.history_order;

  if (!w.message) {
    const std::int32_t stub = w.stub_kind.value_or(-1);
    if (auto call = missed_call(stub)) {
      chat.latest = std::max(chat.latest, time);
      HistoryEntry e;
      e.order = order;
      e.id = std::move(id);
      e.sender = key.participant ? key.participant : key.remote_jid;
      e.from_me = from_me;
      e.time = time;
      e.content = *call;
      chat.entries.push_back(std::move(e));
      return;
    }
    ++d.missing_body;
    if (stub == 2) ++d.ciphertext_stubs;
    if (w.futureproof_body) ++d.futureproof_body;
    return;
  }
  const ms::Message& m = *w.message;
  chat.latest = std::max(chat.latest, time);
  const ms::Message& u = *unwrap_message(m, false);

  const ms::ControlMessage* control = u.protocol_message.get();
  if (control && control->type == kEditType) {
    if (!has_id(control->key.get())) ++d.edit_without_key;
    if (!control->edited_message) ++d.edit_without_body;
  }
  if (m.wrapper_58) ++d.edited_wrappers;
  const ms::SecretEncryptedMessage* sealed = u.secret_encrypted_message.get();
  if (sealed && sealed->secret_enc_type == kSecretEditType) ++d.encrypted_edits;

  const ms::Message* used = &m;
  const ms::Message* f = &u;
  bool edited = m.wrapper_58.has_value();
  bool snapshot = false;
  if (control && control->type == kEditType && has_id(control->key.get()) && control->edited_message) {
    if (*control->key->id != id) ++d.rekeyed_edit_snapshots;
    id = *control->key->id;
    used = control->edited_message.get();
    f = unwrap_message(*used, false);
    edited = true;
    snapshot = true;
    ++d.edit_snapshots;
  }

  if (const auto* c = f->protocol_message.get()) {
    if (c->type == kEditType) {
      ++d.invalid_edits;
    } else {
      ++d.other_protocol;
    }
    if (c->type.value_or(0) == kRevokeType && c->key && c->key->id) chat.revoked_ids.push_back(*c->key->id);
    return;
  }
  const auto sender = sender_of(w, key);

  if (const auto* r = f->reaction_message.get()) {
    if (!has_id(r->key.get())) return;
    std::string emoji = trim_unicode_space(r->text.value_or(""));
    if (emoji.empty()) emoji = trim_unicode_space(r->field3.value_or(""));
    chat.reactions.push_back(HistoryReaction{*r->key->id, sender, std::move(emoji),
                                             r->sender_timestamp_ms ? *r->sender_timestamp_ms : saturating_ms(time),
                                             from_me});
    return;
  }
  if (const auto* e = f->enc_addon_message.get()) {
    if (has_id(e->target_message_key.get()) && e->enc_payload && e->enc_iv)
      chat.reactions.push_back(HistoryReaction{*e->target_message_key->id, sender,
                                               SealedBody{bytes_of(*e->enc_payload), bytes_of(*e->enc_iv)},
                                               saturating_ms(time), from_me});
    return;
  }
  if (const auto* p = f->pin_message_63.get()) {
    if (has_id(p->key.get())) {
      HistoryPin pin;
      pin.target_id = *p->key->id;
      pin.sender = sender;
      pin.from_me = from_me;
      pin.time = time;
      if (f->message_context_info && f->message_context_info->duration_seconds)
        pin.duration = *f->message_context_info->duration_seconds;
      pin.pinned = p->pin_type.value_or(1) != 2;
      chat.pins.push_back(std::move(pin));
    }
    return;
  }
  if (const auto* v = f->poll_update_message.get()) {
    const auto encoded = v->encode_to_vec();
    chat.votes.push_back(HistoryVote{Bytes(encoded.begin(), encoded.end()), id, sender, time, from_me});
    return;
  }

  HistoryEntry e;
  if (!snapshot && sealed && sealed->secret_enc_type == kSecretEditType && has_id(sealed->target_message_key.get())) {
    id = *sealed->target_message_key->id;
    edited = true;
    EncryptedEdit enc;
    if (sealed->enc_payload) enc.payload = bytes_of(*sealed->enc_payload);
    if (sealed->enc_iv) enc.iv = bytes_of(*sealed->enc_iv);
    if (w.message_secret) enc.secret = bytes_of(*w.message_secret);
    e.encrypted_edit = std::move(enc);
  }
  auto content = classify_message_content(*used);
  if (!content) {
    if (!e.encrypted_edit) {
      ++d.unclassified;
      return;
    }
    content = unsupported_content("edited message");
  }
  // The final position of a live location the phone kept.
  if (auto* live = std::get_if<k::LiveLocation>(&*content); live && w.last_live_location) {
    if (auto rebuilt = live_location_content(nullptr, w.last_live_location.get())) {
      auto l = std::get<k::LiveLocation>(rebuilt->first);
      l.ended = true;
      l.updated = time + static_cast<std::int64_t>(w.last_live_location->field8.value_or(0));
      *live = l;
    }
  }
  e.order = order;
  e.id = std::move(id);
  e.sender = sender;
  e.sender_name = non_blank_text(w.field19);
  e.from_me = from_me;
  e.time = time;
  e.status = status_of(w, from_me, chat.id);
  e.content = std::move(*content);
  e.edited = edited;
  e.forwarded = message_is_forwarded(*f);
  e.mentions = message_mentioned_ids(*f);
  e.quote = quote_of(*f);
  e.thumbnail = message_thumbnail(*f);
  const auto raw = (zadazi::messages::is_view_once(m) ? m : *used).encode_to_vec();
  e.raw.assign(raw.begin(), raw.end());
  if (!e.encrypted_edit) e.message_secret = secret_of(w, m, u);
  for (const auto& r : w.reactions) {
    auto emoji = non_blank_text(r.field2);
    if (!emoji) emoji = non_blank_text(r.field3);
    if (!emoji) continue;
    HistoryEntryReaction reaction;
    if (r.field1) {
      reaction.sender = r.field1->participant;
      reaction.from_me = r.field1->from_me.value_or(false);
    }
    reaction.emoji = trim_unicode_space(*emoji);
    e.reactions.push_back(std::move(reaction));
  }
  chat.entries.push_back(std::move(e));
}

HistoryChat chat_of(const ms::HistorySyncConversation& c) {
  HistoryChat chat;
  chat.id = c.chat_jid.value_or("");
  chat.diagnostics.entries = c.messages.size();
  for (const auto& element : c.messages) walk_message(element, chat);
  chat.name = non_blank_text(c.preferred_name);
  if (!chat.name) chat.name = non_blank_text(c.name);
  chat.address_39 = c.field39;
  chat.address_42 = c.field42;
  if (c.pin_timestamp) chat.pinned_at_ms = static_cast<std::int64_t>(*c.pin_timestamp) * 1000;
  if (c.mute_end_time) chat.muted_until = muted_until_of(*c.mute_end_time);
  if (c.ephemeral_setting_timestamp)
    chat.ephemeral_setting_timestamp = static_cast<std::uint64_t>(*c.ephemeral_setting_timestamp);
  chat.count_6 = c.unread_count;
  chat.ephemeral_expiration = c.ephemeral_expiration;
  chat.archived = c.archived;
  chat.marked_unread = c.marked_unread;
  chat.locked = c.locked;
  if (c.field11) chat.more_on_phone = *c.field11 == 0 || *c.field11 == 2;
  const std::int64_t stated = c.field12 ? *c.field12 : c.field5.value_or(0);
  chat.latest = std::max(chat.latest, stated);
  return chat;
}

}  // namespace

MutedUntil muted_until_of(std::int64_t value) {
  if (value < 0) return MutedUntil{0};
  if (value > 100'000'000'000) return MutedUntil{value / 1000};
  return MutedUntil{value};
}

std::string debug_text(const HistoryDiagnostics& d) {
  return fmt::format(
      "HistoryDiagnostics {{ entries: {}, missing_envelope: {}, missing_key: {}, missing_body: {}, "
      "ciphertext_stubs: {}, futureproof_body: {}, edited_wrappers: {}, edit_snapshots: {}, "
      "rekeyed_edit_snapshots: {}, invalid_edits: {}, edit_without_key: {}, edit_without_body: {}, "
      "encrypted_edits: {}, other_protocol: {}, unclassified: {} }}",
      d.entries, d.missing_envelope, d.missing_key, d.missing_body, d.ciphertext_stubs, d.futureproof_body,
      d.edited_wrappers, d.edit_snapshots, d.rekeyed_edit_snapshots, d.invalid_edits, d.edit_without_key,
      d.edit_without_body, d.encrypted_edits, d.other_protocol, d.unclassified);
}

std::expected<HistoryImport, std::string> import_history_blob(std::span<const std::uint8_t> blob) {
  static_assert(kHistoryInflateLimit == zadazi::history_sync::kInflateLimit);
  zadazi::history_sync::HistorySyncScanner scanner(blob);
  HistoryImport out;
  for (;;) {
    auto next = scanner.next_conversation();
    if (!next) return std::unexpected(next.error().message());
    if (!*next) break;
    out.chats.push_back(chat_of(**next));
  }
  auto rest = std::move(scanner).remainder();
  if (!rest) return std::unexpected(rest.error().message());
  for (const auto& p : rest->field7)
    if (p.field1 && p.field2) out.name_pairs.emplace_back(*p.field1, *p.field2);
  for (const auto& p : rest->field15)
    if (p.field1 && p.field2) out.address_pairs.emplace_back(*p.field2, *p.field1);
  for (const auto& s : rest->field11) {
    const auto encoded = s.encode_to_vec();
    out.sticker_records.emplace_back(encoded.begin(), encoded.end());
  }
  return out;
}

}  // namespace velmora::backend::worker
