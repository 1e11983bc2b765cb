// Chat rows: created and titled, groups queued for their metadata, the whole list reported with labels
// and drafts, single rows re-reported after a change.
#include <platform/log/log.h>

#include <algorithm>

#include "worker/internal/worker.h"

namespace velmora::backend::worker {

namespace {
bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

void complete_chat_row(Worker& w, archive::ChatRow& row) {
  auto labels = w.archive.chat_label_ids(row.id);
  row.labels = labels ? std::move(*labels) : std::vector<std::string>{};
  if (row.kind.value == archive::ChatKind::Group && row.unread != 0) {
    const auto names_account = [&w](const content::MentionRef& m) { return is_own_address(w, m.id); };
    auto mention = w.archive.newest_unread_mention(row.id, row.unread, names_account);
    row.unread_mention = mention ? std::move(*mention) : std::nullopt;
  }
}
}  // namespace

void ensure_chat_row(Worker& w, std::string_view chat, std::optional<std::string_view> hint) {
  auto row = w.archive.chat(chat);
  if (!row) {
    platform::log::warn(kTarget, "could not read a chat");
  } else if (!*row) {
    if (auto made = w.archive.ensure_chat(chat, chat_title(w, chat, hint)); !made)
      platform::log::warn(kTarget, "could not create a chat");
  } else if ((*row)->kind.value != archive::ChatKind::Group) {
    const bool kept_channel_name = ends_with(chat, "@newsletter") && (*row)->name != key_user(chat);
    if (!kept_channel_name) {
      const std::string title = chat_title(w, chat, hint);
      if (title != (*row)->name) (void)w.archive.set_group_subject(chat, title);
    }
  }
  if (archive::ChatKind::for_chat_id(chat).value == archive::ChatKind::Group) queue_metadata_fetch(w, chat, false);
}

void queue_metadata_fetch(Worker& w, std::string_view chat, bool urgent) {
  const std::string key(chat);
  if (urgent) {
    ++w.metadata_attempts[key];
    w.metadata_queued.erase(key);
    std::erase(w.metadata_queue, key);
    w.metadata_failures.erase(key);
    w.metadata_queued.insert(key);
    w.metadata_queue.push_front(key);
    return;
  }
  auto row = w.archive.chat(chat);
  if (row && *row) {
    const auto& r = **row;
    const bool named = !is_blank(r.name) && !(r.name == "Group" && !r.group_subject_known);
    const bool details = r.left || (r.info_locked && r.group_description && r.group_settings);
    if (named && !r.participants.empty() && details) return;
  }
  if (!w.metadata_queued.insert(key).second) return;
  w.metadata_queue.push_back(key);
}

void report_labels(Worker& w) {
  auto labels = w.archive.local_labels();
  if (!labels) {
    platform::log::warn(kTarget, "could not list labels: {}", labels.error().message());
    return;
  }
  report(w, WorkerReport{WorkerReport::Labels{std::move(*labels)}});
}

void report_chat_list(Worker& w) {
  auto rows = w.archive.chats();
  if (!rows) {
    platform::log::warn(kTarget, "could not list chats: {}", rows.error().message());
    return;
  }
  std::vector<archive::ChatRow> kept;
  kept.reserve(rows->size());
  for (auto& row : *rows) {
    if (!row.latest && chat_key_for_text(w, row.id) != row.id) continue;
    complete_chat_row(w, row);
    kept.push_back(std::move(row));
  }
  w.prefetch_plan_stale = true;
  report(w, WorkerReport{WorkerReport::Chats{std::move(kept)}});
  report_labels(w);
  auto drafts = w.archive.drafts();
  report(w, WorkerReport{WorkerReport::Drafts{drafts ? std::move(*drafts)
                                                     : std::vector<std::pair<std::string, std::string>>{}}});
}

void refresh_chat(Worker& w, std::string_view chat) {
  auto row = w.archive.chat(chat);
  if (!row || !*row) return;
  complete_chat_row(w, **row);
  report(w, WorkerReport{WorkerReport::ChatUpdated{std::move(**row)}});
}

}  // namespace velmora::backend::worker
