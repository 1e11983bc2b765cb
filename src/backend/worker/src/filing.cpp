// Message filing: one road for every message outside history sync (received, sent, from the phone), and
// the outer batch that groups a run of events into one archive commit.
#include <platform/log/log.h>

#include <limits>

#include "worker/internal/worker.h"

namespace velmora::backend::worker {

namespace {

std::int64_t to_millis(std::int64_t seconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000;
  if (seconds > kMax) return std::numeric_limits<std::int64_t>::max();
  if (seconds < -kMax) return std::numeric_limits<std::int64_t>::min();
  return seconds * 1000;
}

void remember_push_name(Worker& w, const std::string& sender, const std::string& name) {
  auto& contact = w.contacts[sender];
  contact.id = sender;
  if (contact.push_name == name) return;
  contact.push_name = name;
  if (auto stored = w.archive.upsert_contact(contact); !stored)
    platform::log::warn(kTarget, "could not remember a push name: {}", stored.error().message());
}

// The unarchive rule of a new message: the phone's setting when known, else the local one.
void unarchive_for(Worker& w, const archive::StoredMessage& m) {
  if (w.unarchive_setting_stale) {
    auto value = w.archive.meta("unarchive_chats");
    if (!value) return;
    w.unarchive_chats = *value ? std::optional<bool>(**value == "1") : std::nullopt;
    w.unarchive_setting_stale = false;
  }
  const bool unarchive = w.unarchive_chats ? *w.unarchive_chats : !w.keep_chats_archived;
  if (!unarchive) return;
  if (auto done = w.archive.unarchive_for_new_message(m.chat, to_millis(m.timestamp)); !done)
    platform::log::warn(kTarget, "could not unarchive a chat: {}", done.error().message());
}

}  // namespace

bool file_message(Worker& w, archive::StoredMessage message, std::optional<std::vector<std::uint8_t>> raw,
                  std::optional<std::string> name_hint, bool live_baseline) {
  const std::string chat = message.chat;
  if (auto through = w.archive.chat_removal_through(chat); through && *through && message.timestamp <= **through)
    return true;
  auto removed = w.archive.is_removed(chat, message.id);
  if (!removed) {
    platform::log::warn(kTarget, "could not check a message's deletion state");
    return false;
  }
  if (*removed) return true;
  const bool from_me = message.from_me;
  ensure_chat_row(w, chat, from_me ? std::nullopt : std::optional<std::string_view>(name_hint));
  if (name_hint && !from_me && !name_hint->empty()) remember_push_name(w, message.sender, *name_hint);

  auto stored = w.archive.message(chat, message.id);
  const bool is_new = !stored || !*stored;
  std::optional<std::span<const std::uint8_t>> raw_span;
  if (raw) raw_span = std::span<const std::uint8_t>(*raw);
  if (auto written = w.archive.store_message(message, raw_span); !written) {
    platform::log::warn(kTarget, "could not store a message: {}", written.error().message());
    return false;
  }
  if (from_me && message.status == archive::MessageStatus::Pending) w.pending_sends[message.id] = chat;
  if (live_baseline) {
    if (auto marked = w.archive.mark_poll_history(chat, message.id); !marked)
      platform::log::warn(kTarget, "could not store a live poll baseline: {}", marked.error().message());
  }

  bool counted_unread = false;
  if (is_new) {
    unarchive_for(w, message);
    if (!from_me) {
      auto read_through = w.archive.read_through(chat);
      const bool before = read_through && *read_through && message.timestamp < **read_through;
      if (!before) {
        (void)w.archive.increment_unread(chat);
        counted_unread = true;
      }
    }
  }
  const auto status = static_cast<std::uint8_t>(message.status);
  if (!counted_unread && from_me && status >= 2 && status <= 5) (void)w.archive.read_through_message(chat, message.id);

  auto reread = w.archive.message(chat, message.id);
  archive::StoredMessage shown = reread && *reread ? std::move(**reread) : std::move(message);
  std::optional<archive::StoredMessage> activity;
  if (counted_unread && !w.history_loading) activity = shown;
  report(w, WorkerReport{WorkerReport::ChatMessagesChanged{chat, {std::move(shown)}, false}});
  w.prefetch_plan_stale = true;
  refresh_chat(w, chat);
  if (activity) report(w, WorkerReport{WorkerReport::ChatActivity{std::move(*activity), chat}});
  return true;
}

bool open_outer_batch(Worker& w) {
  if (auto begun = w.archive.connection().execute_batch("SAVEPOINT outer_batch"); !begun) {
    platform::log::warn(kTarget, "archive writes not batched: {}", begun.error().message());
    return false;
  }
  w.batch_open = true;
  return true;
}

bool commit_outer_batch(Worker& w, bool opened) {
  bool committed = true;
  if (opened && w.batch_open) {
    w.batch_open = false;
    if (auto released = w.archive.connection().execute_batch("RELEASE outer_batch"); !released) {
      (void)w.archive.connection().execute_batch("ROLLBACK TO outer_batch; RELEASE outer_batch");
      platform::log::warn(kTarget, "could not commit a batch of archive writes: {}", released.error().message());
      committed = false;
    }
  }
  auto held = std::move(w.batch_reports);
  w.batch_reports.clear();
  auto replies = std::move(w.batch_replies);
  w.batch_replies.clear();
  // Only after the commit are the batch's messages durable: then they are acknowledged and shown.
  for (auto& r : held) {
    if (!committed && r.about_chats()) continue;
    report(w, std::move(r));
  }
  for (auto& reply : replies) {
    if (committed) {
      reply->answer({});
    } else {
      reply->answer(std::unexpected(std::string("the archive could not keep the messages")));
    }
  }
  if (!committed) report_chat_list(w);
  return committed;
}

}  // namespace velmora::backend::worker
