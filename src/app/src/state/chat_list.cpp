#include <algorithm>
#include <set>

#include "velmora/app/state/app.h"
#include "velmora/util/util.h"

namespace velmora::app {
namespace {

void sort_rows(std::vector<ChatRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ChatRow& a, const ChatRow& b) { return a.last_activity > b.last_activity; });
}

}  // namespace

void App::apply_chat_list(std::vector<ChatRow> rows) {
  auto& acc = account();
  acc.chat_rows = std::move(rows);
  if (!handling_background_account && viewer_chat && !chat_visible(viewer_chat)) {
    viewer_chat.reset();
    viewer_item.reset();
    viewer_items.clear();
  }
  if (!acc.open_chat()) return;
  const std::string open = *acc.open_chat();
  const ChatRow* row = chat_row(open);
  if (row && !row->locked) {
    request_chat_open(open);
  } else {
    acc.open_chat().reset();
    if (!handling_background_account) ++chat_generation;
  }
}

void App::apply_drafts(std::vector<std::pair<std::string, std::string>> drafts) {
  auto& acc = account();
  for (auto& [chat, text] : drafts) {
    if (!handling_background_account && acc.open_chat() == chat && !editing && composer.text.empty()) {
      composer.text = text;
      if (staged.empty()) acc.draft_loaded = !util::trim_white_space(text).empty();
      continue;
    }
    auto& stash = acc.stash[chat];
    if (!stash.draft) stash.draft = std::move(text);
  }
}

void App::apply_labels(std::vector<archive::LocalLabel> labels) {
  account().labels = std::move(labels);
  prune_label_ids();
}

void App::prune_label_ids() {
  auto& acc = account();
  std::set<std::string> ids;
  for (const auto& l : acc.labels) ids.insert(l.id);
  for (auto& row : acc.chat_rows) std::erase_if(row.labels, [&](const std::string& id) { return !ids.contains(id); });
  if (chat_filter && !ids.contains(*chat_filter)) chat_filter.reset();
}

void App::apply_chat_row(ChatRow row, bool from_active) {
  auto& acc = account();
  const bool is_open = acc.open_chat() == row.id;
  const bool shown = is_open && from_active && view < 2;
  auto existing =
      std::find_if(acc.chat_rows.begin(), acc.chat_rows.end(), [&](const ChatRow& r) { return r.id == row.id; });
  const bool had_row = existing != acc.chat_rows.end();
  const bool was_archived = had_row && existing->archived;
  const bool was_locked = had_row && existing->locked;

  const bool hidden = row.locked && !locked_chats_visible();
  if (shown && !hidden && row.unread > 0 && window_active && !window_hidden) {
    send(backend::WorkerCommand::MarkChatRead{row.id, acc.account.settings.send_read_receipts});
    row.unread = 0;
    row.marked_unread = false;
    row.unread_mention.reset();
  }
  if (row.locked && hidden) close_and_unload_chat(row.id);
  if (row.archived && (shown || (handling_background_account && is_open)) && !was_archived) {
    if (!handling_background_account) {
      actions.push_back(action::CloseChat{});
    } else {
      acc.open_chat().reset();
    }
  }
  const std::string id = row.id;
  const bool now_locked = row.locked;
  // The lookup again: closing the chat above may not touch the rows, but stays safe if it does.
  existing = std::find_if(acc.chat_rows.begin(), acc.chat_rows.end(), [&](const ChatRow& r) { return r.id == id; });
  if (existing != acc.chat_rows.end()) {
    *existing = std::move(row);
  } else {
    acc.chat_rows.push_back(std::move(row));
  }
  sort_rows(acc.chat_rows);
  if (now_locked && !was_locked) acc.starred_by_chat.erase(id);
}

void App::forget_deleted_chat(const std::string& chat) {
  auto& acc = account();
  unload_chat(chat);
  std::erase_if(acc.chat_rows, [&](const ChatRow& r) { return r.id == chat; });
  acc.pages.erase(chat);
  if (!handling_background_account) navigation.forget_chat(chat);
  acc.stash.erase(chat);
  acc.typing.erase(chat);
  selected_chats.erase(chat);
  if (settings.last_chat == chat) {
    settings.last_chat.reset();
    settings_dirty = true;
  }
  if (acc.account.settings.last_chat == chat) {
    acc.account.settings.last_chat.reset();
    acc.account.settings_changed = true;
  }
  acc.starred_by_chat.erase(chat);
}

void App::apply_chat_cleared(const std::string& chat, std::int64_t up_to, bool from_active) {
  auto& acc = account();
  if (!handling_background_account && dialog && dialog->bound_to_chat() && dialog->chat == chat) dialog.reset();
  if (auto it = acc.stash.find(chat); it != acc.stash.end()) {
    it->second.draft.reset();
    it->second.mentions.clear();
    it->second.staged.clear();
  }
  std::erase_if(acc.search_hits, [&](const StoredMessage& m) { return m.chat == chat && m.timestamp <= up_to; });
  auto& page = acc.pages[chat];
  std::erase_if(page.messages, [&](const StoredMessage& m) { return m.timestamp <= up_to; });
  page.archive_exhausted = true;
  page.history_exhausted = true;
  page.loading_older = false;
  page.opened = true;
  if (from_active && acc.open_chat() == chat) {
    if (editing && !page.find(*editing)) {
      editing.reset();
      composer.text.clear();
      composer.mentions.clear();
    }
    if (reply_to && (!reply_to->chat || reply_to->chat == chat) && !page.find(reply_to->message_id)) reply_to.reset();
  }
  refresh_viewer_items(chat);
  acc.starred_by_chat.erase(chat);
  acc.pinned_ids.erase(chat);
}

}  // namespace velmora::app
