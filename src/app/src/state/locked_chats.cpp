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

bool App::has_draft(const ChatRow& row) const {
  const auto& acc = account();
  if (acc.open_chat() == row.id) return !util::trim_white_space(composer.text).empty() || !staged.empty();
  const auto stash = acc.stash.find(row.id);
  return stash != acc.stash.end() && stash->second.draft && !stash->second.draft->empty();
}

namespace {

bool chat_filter_accepts(settings::ChatFilter::Kind filter, const ChatRow& row) {
  using K = settings::ChatFilter::Kind;
  const bool channel = row.id.ends_with("@newsletter");
  switch (filter) {
    case K::Unread:
      return (row.unread > 0 || row.marked_unread) && !channel;
    case K::Private:
      return row.kind.value == archive::ChatKind::Direct && !channel;
    case K::Favorites:
      return row.favorite && !channel;
    case K::Groups:
      return row.kind.value == archive::ChatKind::Group;
    case K::Channels:
      return channel;
    case K::All:
    case K::Label:
      break;
  }
  return !channel;
}

}  // namespace

std::vector<const ChatRow*> App::visible_chat_rows() {
  const auto& acc = account();
  const std::string query = fold(acc.search_text);
  const bool locked_shown = locked_chats_visible();
  const bool blank = query.empty();
  const bool plain_view = !locked_shown && blank && !acc.archived_open;
  const auto filter = acc.account.chat_filter;
  std::vector<const ChatRow*> out;
  out.reserve(acc.chat_rows.size());
  for (const auto& row : acc.chat_rows) {
    // While the locked chats show, only they show; otherwise they never do.
    if (row.locked != locked_shown) continue;
    if (!locked_shown && blank && row.archived != acc.archived_open) continue;
    if (plain_view) {
      if (chat_filter) {
        if (std::find(row.labels.begin(), row.labels.end(), *chat_filter) == row.labels.end()) continue;
      } else if (!chat_filter_accepts(filter, row) &&
                 !(filter == settings::ChatFilter::Kind::Unread && acc.kept_in_unread.contains(row.id))) {
        continue;
      }
    }
    // A one-to-one chat with nothing in it yet stays out of the lists.
    if (blank && row.kind.value == archive::ChatKind::Direct && !row.latest && row.last_activity == 0 &&
        row.unread == 0 && !row.marked_unread && !row.pinned && !row.favorite && !row.locked && !has_draft(row))
      continue;
    if (!blank && !locked_shown && fold(chat_title(row)).find(query) == std::string::npos) continue;
    out.push_back(&row);
  }
  const bool by_favourites = plain_view && !chat_filter && filter == settings::ChatFilter::Kind::Favorites;
  std::vector<std::pair<const ChatRow*, bool>> keyed;
  keyed.reserve(out.size());
  for (const ChatRow* row : out) keyed.emplace_back(row, has_draft(*row));
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
    const ChatRow& a = *x.first;
    const ChatRow& b = *y.first;
    if (a.pinned != b.pinned) return a.pinned;
    if (a.pinned && a.pinned_at != b.pinned_at) return a.pinned_at > b.pinned_at;
    if (by_favourites) {
      if (a.favorite_position != b.favorite_position) return a.favorite_position < b.favorite_position;
    } else {
      if (x.second != y.second) return x.second;
      if (a.last_activity != b.last_activity) return a.last_activity > b.last_activity;
    }
    return a.id < b.id;
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) out[i] = keyed[i].first;
  return out;
}

}  // namespace velmora::app
