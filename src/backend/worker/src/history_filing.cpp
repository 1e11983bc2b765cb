// History sync in the worker: the client's chunks parsed off the worker thread, the result filed in one
// batch per chunk, the window told that history is loading and how far the phone has got.
#include <platform/log/log.h>

#include <limits>

#include "message_schema/control_message.schema.h"
#include "orvalis/client/client.h"
#include "orvalis/client/history_sync.h"
#include "orvalis/core/history_sync_events.h"
#include "orvalis/receive/control_messages.h"
#include "orvalis/receive/receive_path.h"
#include "worker/internal/history_import.h"
#include "worker/internal/worker.h"
#include "zadazi/runtime/blocking.h"

namespace velmora::backend::worker {

namespace rt = zadazi::runtime;
namespace oc = orvalis::client;
namespace k = content::kind;

struct HistoryImportOutcome {
  std::optional<std::expected<HistoryImport, std::string>> result;  // none: the parsing task failed
};

namespace {

constexpr auto kHistoryQuiet = std::chrono::seconds(20);
constexpr std::int64_t kHistoryPinSeconds = 604800;

// Hands the notices the receive path accepted to the client's history queue.
class HistoryQueueSink final : public orvalis::receive::HistorySyncSink {
 public:
  explicit HistoryQueueSink(std::weak_ptr<oc::Client> client) : client_(std::move(client)) {}
  bool handled_elsewhere(const message_schema::HistorySyncNotification&) override { return false; }
  rt::Task<bool> enqueue(std::string message_id, message_schema::HistorySyncNotification n) override {
    auto client = client_.lock();
    if (!client) co_return false;
    auto bytes = [](const std::optional<std::string>& s) -> std::optional<std::vector<std::uint8_t>> {
      if (!s) return std::nullopt;
      return std::vector<std::uint8_t>(s->begin(), s->end());
    };
    oc::HistoryNotice notice;
    if (n.file_size_bytes && *n.file_size_bytes >= 0) notice.file_length = static_cast<std::uint64_t>(*n.file_size_bytes);
    if (n.sync_type) notice.sync_type = static_cast<oc::HistorySyncType>(*n.sync_type);
    if (n.inline_payload) notice.inline_payload = zadazi::base::Bytes::copy_from(std::string_view(*n.inline_payload));
    notice.direct_path = n.direct_path;
    notice.media_key = bytes(n.media_key);
    notice.file_sha256 = bytes(n.file_sha256);
    notice.file_enc_sha256 = bytes(n.file_enc_sha256);
    notice.original_message_id = n.field8;
    notice.chunk_order = n.field7;
    notice.progress = n.progress;
    co_return oc::admit_history_sync(*client, std::move(message_id), std::move(notice));
  }

 private:
  std::weak_ptr<oc::Client> client_;
};

rt::Task<void> history_import_task(std::shared_ptr<rt::Runtime> runtime, EventInbox::Sender events,
                                   std::uint64_t generation, zadazi::base::Bytes payload) {
  auto job = [payload = std::move(payload)]() { return import_history_blob(payload.span()); };
  auto done = co_await rt::run_blocking(*runtime, std::move(job));
  auto outcome = std::make_shared<HistoryImportOutcome>();
  if (done) outcome->result = std::move(*done);
  WorkerEvent item;
  item.kind = WorkerEvent::Kind::HistoryImported;
  item.generation = generation;
  item.history = std::move(outcome);
  (void)events.send(std::move(item));
}

std::string user_part(std::string_view key) {
  auto user = key_user(key);
  return std::string(user.substr(0, user.find(':')));
}

// Two addresses of one person: a LID and its phone number, in either order.
void record_alternates(Worker& w, std::string_view a, std::string_view b) {
  const auto is_lid = [](std::string_view t) { return key_server(t) == "lid"; };
  const auto is_pn = [](std::string_view t) { return key_server(t) == "s.whatsapp.net"; };
  if (is_lid(a) && is_pn(b)) record_lid_mapping(w, user_part(a), user_part(b));
  if (is_pn(a) && is_lid(b)) record_lid_mapping(w, user_part(b), user_part(a));
}

void remember_name(Worker& w, const std::string& address, const std::string& name) {
  const std::string key = chat_key_for_text(w, address);
  auto& contact = w.contacts[key];
  contact.id = key;
  if (contact.push_name == name) return;
  contact.push_name = name;
  if (auto stored = w.archive.upsert_contact(contact); !stored)
    platform::log::warn(kTarget, "could not remember a push name: {}", stored.error().message());
}

template <typename R>
void warn_on_error(const R& result, std::string_view what) {
  if (!result) platform::log::warn(kTarget, "could not file {} from the chat history: {}", what, result.error().message());
}

// History is the weakest source: the settings it carries are written with time 0, so that any change made
// here or synchronised from the phone stays.
void file_chat_settings(Worker& w, const std::string& key, const HistoryChat& c) {
  ensure_chat_row(w, key, c.name ? std::optional<std::string_view>(*c.name) : std::nullopt);
  if (c.name && chat_key_class(key) == 1) warn_on_error(w.archive.set_group_subject(key, *c.name), "a group name");
  if (c.address_39 && c.address_42) record_alternates(w, *c.address_39, *c.address_42);
  warn_on_error(w.archive.bump_last_activity(key, c.latest), "a chat's last activity");
  if (c.archived) warn_on_error(w.archive.set_archived(key, *c.archived, 0), "an archived chat");
  if (c.pinned_at_ms) warn_on_error(w.archive.set_pinned(key, *c.pinned_at_ms >= 1, *c.pinned_at_ms), "a pinned chat");
  if (c.muted_until) {
    const auto until = c.muted_until->seconds == 0 ? std::nullopt : std::optional<std::int64_t>(c.muted_until->seconds);
    warn_on_error(w.archive.set_muted_until(key, until, 0), "a muted chat");
  }
  if (c.count_6) {
    if (auto n = w.archive.unread_after_read_through(key, *c.count_6))
      warn_on_error(w.archive.set_unread_count(key, *n), "an unread count");
  }
  if (c.locked) warn_on_error(w.archive.set_locked_if_unsynced(key, *c.locked), "a locked chat");
  if (c.marked_unread) warn_on_error(w.archive.set_marked_unread_if_settled(key, *c.marked_unread), "a marked chat");
  if (c.ephemeral_expiration) {
    const auto at = static_cast<std::int64_t>(std::min<std::uint64_t>(c.ephemeral_setting_timestamp.value_or(0),
                                                                      std::numeric_limits<std::int64_t>::max()));
    warn_on_error(w.archive.set_ephemeral_expiration(key, *c.ephemeral_expiration, at), "a chat timer");
  }
  if (c.more_on_phone == false) warn_on_error(w.archive.mark_history_start(key), "a chat's first message");
}

archive::StoredMessage stored_of(Worker& w, const std::string& key, HistoryEntry& e) {
  archive::StoredMessage m;
  m.chat = key;
  m.id = e.id;
  m.from_me = e.from_me;
  m.sender = e.from_me ? own_chat_key(w) : chat_key_for_text(w, e.sender.value_or(key));
  if (!e.from_me) m.sender_name = e.sender_name;
  m.timestamp = e.time;
  m.content = std::move(e.content);
  m.status = static_cast<archive::MessageStatus>(e.status);
  if (e.quote) {
    content::Quoted q;
    q.id = e.quote->id;
    if (e.quote->participant) {
      q.sender = chat_key_for_text(w, *e.quote->participant);
      q.sender_name = sender_label(w, q.sender);
    }
    if (e.quote->chat) q.chat = chat_key_for_text(w, *e.quote->chat);
    q.summary = rewrite_lid_mentions(w, e.quote->preview);
    q.labelled = e.quote->labelled.value_or(false);
    m.quoted = std::move(q);
  }
  for (auto& r : e.reactions)
    m.reactions.push_back(
        content::Reaction{r.from_me ? own_chat_key(w) : chat_key_for_text(w, r.sender.value_or(key)), r.from_me,
                          std::move(r.emoji)});
  m.edited = e.edited;
  m.thumbnail = std::move(e.thumbnail);
  m.mentions = mention_refs_from_texts(w, e.mentions);
  m.forwarded = e.forwarded;
  m.history_order = e.order;
  return m;
}

// A placeholder the live road left (not decryptable yet, or shown only on the phone) gives way to the copy.
bool replaceable(const archive::StoredMessage& m) {
  return std::holds_alternative<k::Unsupported>(m.content) || std::holds_alternative<k::PhoneOnly>(m.content);
}

// Whether a message was filed (and the chat is to be shown again).
bool file_entry(Worker& w, const std::string& key, HistoryEntry& e) {
  if (e.encrypted_edit) {
    // Opening it needs the message secret's edit key, which the filer does not derive yet.
    platform::log::debug(kTarget, "an encrypted edit from the chat history was not applied");
    return false;
  }
  if (auto through = w.archive.chat_removal_through(key); through && *through && e.time <= **through) return false;
  auto removed = w.archive.is_removed(key, e.id);
  if (!removed || *removed) return false;
  auto existing = w.archive.message(key, e.id);
  if (!existing) return false;
  if (*existing && e.edited) {
    // The phone's copy of an edited message: the newer text wins over the stored one.
    const auto mentions = mention_refs_from_texts(w, e.mentions);
    auto applied = w.archive.edit_message(key, e.id, e.content, mentions);
    return applied && *applied;
  }
  if (*existing && !replaceable(**existing)) return false;
  auto raw = std::move(e.raw);
  auto m = stored_of(w, key, e);
  if (auto written = w.archive.store_message(m, std::span<const std::uint8_t>(raw)); !written) {
    platform::log::warn(kTarget, "could not store a message from the chat history: {}", written.error().message());
    return false;
  }
  for (const auto& r : m.reactions) (void)w.archive.set_reaction(key, m.id, r.sender, r.from_me, r.emoji);
  apply_early_events(w, key, m.id);
  return true;
}

void file_chat(Worker& w, HistoryChat& c) {
  if (c.id.empty()) return;
  const std::string key = chat_key_for_text(w, c.id);
  if (key_server(key) == "broadcast") return;
  file_chat_settings(w, key, c);
  std::size_t filed = 0;
  for (auto& e : c.entries) filed += file_entry(w, key, e) ? 1 : 0;
  for (const auto& id : c.revoked_ids) {
    w.pending_edits.erase({key, id});
    warn_on_error(w.archive.set_message_content(key, id, k::Revoked{}, false), "a deleted message");
  }
  for (auto& r : c.reactions) {
    ReactionRecord record;
    record.chat = key;
    record.target_id = r.target_id;
    record.from_me = r.from_me;
    record.sender = r.from_me ? own_chat_key(w) : chat_key_for_text(w, r.sender.value_or(key));
    if (auto* emoji = std::get_if<std::string>(&r.body)) {
      record.emoji = std::move(*emoji);
    } else {
      auto& sealed = std::get<SealedBody>(r.body);
      record.enc_payload = std::move(sealed.payload);
      record.enc_iv = std::move(sealed.iv);
    }
    record.sender_time_ms = r.time_ms;
    file_reaction(w, std::move(record));
  }
  bool pins_changed = false;
  for (const auto& p : c.pins) {
    const std::int64_t duration = p.duration != 0 ? p.duration : kHistoryPinSeconds;
    const std::string sender = p.from_me ? own_chat_key(w) : chat_key_for_text(w, p.sender.value_or(key));
    auto written = w.archive.upsert_message_pin(key, p.target_id, p.pinned, p.time, p.time + duration, p.from_me, sender);
    warn_on_error(written, "a pin");
    pins_changed = pins_changed || (written && *written);
  }
  if (!c.votes.empty()) platform::log::debug(kTarget, "{} poll votes from the chat history were not filed", c.votes.size());
  if (filed != 0 || !c.revoked_ids.empty()) {
    w.prefetch_plan_stale = true;
    if (w.open_chat == key) load_chat_page(w, key, std::nullopt);
  }
  if (pins_changed) load_pinned_messages(w, key);
  refresh_chat(w, key);
}

}  // namespace

void install_history_sink(orvalis::receive::ReceivePath& path, const std::shared_ptr<oc::Client>& client) {
  orvalis::receive::set_control_slots(path, orvalis::receive::ControlSlots{nullptr,
                                                                          std::make_shared<HistoryQueueSink>(client)});
}

void history_chunk_arrived(Worker& w, const oc::HistorySyncEvent& chunk) {
  if (!w.history_loading) {
    w.history_loading = true;
    report(w, WorkerReport{WorkerReport::HistoryStatus{true}});
  }
  if (chunk.progress) report(w, WorkerReport{WorkerReport::HistoryProgress{std::min<std::uint32_t>(*chunk.progress, 100)}});
  w.settle_deadline = Clock::now() + kHistoryQuiet;
  w.runtime->spawn_detached(history_import_task(w.runtime, w.events, w.account_generation, chunk.payload));
}

void history_imported(Worker& w, std::uint64_t generation, const std::shared_ptr<HistoryImportOutcome>& outcome) {
  if (generation != w.account_generation || !outcome) return;  // the account was reset meanwhile
  if (!outcome->result) {
    platform::log::warn(kTarget, "history parsing worker failed");
    return;
  }
  if (!*outcome->result) {
    platform::log::warn(kTarget, "a history chunk could not be read: {}", outcome->result->error());
    report(w, WorkerReport{WorkerReport::Notice{"Could not read part of the chat history: " + outcome->result->error()}});
    return;
  }
  if (w.history_loading) w.settle_deadline = Clock::now() + kHistoryQuiet;
  file_history_import(w, std::move(**outcome->result));
}

void file_history_import(Worker& w, HistoryImport import) {
  // Inside the main loop's event batch already; on its own it opens one.
  const bool opened = !w.batch_open && open_outer_batch(w);
  file_history_batch(w, std::move(import));
  if (opened) (void)commit_outer_batch(w, true);
}

void file_history_batch(Worker& w, HistoryImport import) {
  for (const auto& [a, b] : import.address_pairs) record_alternates(w, a, b);
  if (!import.sticker_records.empty())
    platform::log::debug(kTarget, "{} sticker records from the chat history were not filed", import.sticker_records.size());
  for (const auto& [address, name] : import.name_pairs) remember_name(w, address, name);
  for (auto& chat : import.chats) file_chat(w, chat);
}

}  // namespace velmora::backend::worker
