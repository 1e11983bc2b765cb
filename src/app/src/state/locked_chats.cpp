#include <algorithm>

#include "velmora/app/state/app.h"
#include "velmora/util/util.h"

namespace velmora::app {
namespace {

std::string fold(std::string_view text) {
  std::string out(util::trim_white_space(text));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

bool App::search_is_chat_lock_code() {
  // The derivation runs on the check's own thread: asking costs nothing on this one.
  return chat_lock_check->is_code(util::trim_white_space(account().search_text), settings.chat_lock_code_hash);
}

bool App::locked_chats_visible() {
  if (!locked_chats_open) return false;
  if (unlocked_chat_lock_hash && settings.chat_lock_code_hash &&
      *unlocked_chat_lock_hash == *settings.chat_lock_code_hash)
    return true;
  return search_is_chat_lock_code();
}

const ChatRow* App::current_chat() {
  const auto& open = account().open_chat();
  if (!open) return nullptr;
  const ChatRow* row = chat_row(*open);
  if (!row) return nullptr;
  if (!row->locked) return row;
  return locked_chats_visible() ? row : nullptr;
}

bool App::chat_visible(const std::optional<std::string>& chat) {
  if (!chat) return true;
  const ChatRow* row = chat_row(*chat);
  if (!row) return false;
  return !row->locked || locked_chats_visible();
}

void App::close_locked_chats() {
  locked_chats_open = false;
  unlocked_chat_lock_hash.reset();
  chat_lock_code_input.clear();
  chat_lock_code_repeat.clear();
  chat_lock_code_mismatch = false;
  chat_lock_check->clear();
  if (const auto& open = account().open_chat()) {
    if (const ChatRow* row = chat_row(*open); row && row->locked) close_and_unload_chat(std::string(*open));
  }
}

void App::hide_window() {
  chat_lock_code_input.clear();
  chat_lock_code_repeat.clear();
  chat_lock_code_mismatch = false;
  if (dialog && dialog->kind == Dialog::LockedChats) dialog.reset();
  if (locked_chats_open || search_is_chat_lock_code()) {
    close_locked_chats();
    account().search_text.clear();
    account().search_hits.clear();
  }
  window_hidden = true;
  hide_requested = false;
  show_requested = false;
  window_active = false;
}

bool App::favourites_order() const { return !chat_filter && !locked_chats_open && fold(account().search_text).empty(); }

std::vector<const ChatRow*> App::visible_chat_rows() {
  const std::string query = fold(account().search_text);
  const bool locked_shown = locked_chats_visible();
  const bool hide_archived = !locked_shown && query.empty();
  std::vector<const ChatRow*> out;
  out.reserve(account().chat_rows.size());
  for (const auto& row : account().chat_rows) {
    // While the locked chats show, only they show; otherwise they never do.
    if (row.locked != locked_shown) continue;
    if (hide_archived && row.archived) continue;
    if (chat_filter && std::find(row.labels.begin(), row.labels.end(), *chat_filter) == row.labels.end()) continue;
    if (!query.empty() && !locked_shown && fold(chat_title(row)).find(query) == std::string::npos) continue;
    out.push_back(&row);
  }
  return out;
}

}  // namespace velmora::app
