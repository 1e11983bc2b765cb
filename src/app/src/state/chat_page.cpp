#include <algorithm>
#include <limits>
#include <unordered_map>

#include "velmora/app/state/app.h"

namespace velmora::app {
namespace {

content::Media* media_of(content::Content& c) {
  return std::visit(
      [](auto& k) -> content::Media* {
        if constexpr (requires { k.media; }) {
          return &k.media;
        } else {
          return nullptr;
        }
      },
      c);
}

std::int64_t order_of(const StoredMessage& m) {
  return m.history_order.value_or(std::numeric_limits<std::int64_t>::max());
}

// The new copy keeps what only this computer knows: the attachment's local file and a picture's clip.
void keep_local_files(StoredMessage& fresh, StoredMessage& old) {
  content::Media* now = media_of(fresh.content);
  content::Media* before = media_of(old.content);
  if (now && before && !now->path && before->path) now->path = std::move(before->path);
  auto* image = std::get_if<content::kind::Image>(&fresh.content);
  auto* old_image = std::get_if<content::kind::Image>(&old.content);
  if (image && old_image && old_image->motion && old_image->motion->path) {
    if (!image->motion) image->motion.emplace();
    if (!image->motion->path) image->motion->path = std::move(old_image->motion->path);
  }
}

}  // namespace

void ChatPage::sort() {
  std::stable_sort(messages.begin(), messages.end(), [](const StoredMessage& a, const StoredMessage& b) {
    if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
    return order_of(a) < order_of(b);
  });
}

void ChatPage::merge(std::vector<StoredMessage> incoming, bool older) {
  // Owned keys: a replaced message's id moves.
  std::unordered_map<std::string, std::size_t> index;
  index.reserve(messages.size() + incoming.size());
  for (std::size_t i = 0; i < messages.size(); ++i) index.emplace(messages[i].id, i);
  const std::size_t before = messages.size();
  messages.reserve(before + incoming.size());
  for (auto& m : incoming) {
    if (auto it = index.find(m.id); it != index.end()) {
      keep_local_files(m, messages[it->second]);
      messages[it->second] = std::move(m);
      continue;
    }
    index.emplace(m.id, messages.size());
    messages.push_back(std::move(m));
  }
  if (older) std::rotate(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(before), messages.end());
  sort();
}

const StoredMessage* ChatPage::find(std::string_view id) const {
  auto it = std::find_if(messages.begin(), messages.end(), [&](const StoredMessage& m) { return m.id == id; });
  return it == messages.end() ? nullptr : &*it;
}

StoredMessage* ChatPage::find(std::string_view id) { return const_cast<StoredMessage*>(std::as_const(*this).find(id)); }

void App::apply_chat_messages(std::string chat, std::vector<StoredMessage> messages, bool older, bool exhausted,
                              bool from_active) {
  auto& acc = account();
  if (from_active && view == 1 && std::any_of(messages.begin(), messages.end(), [](const StoredMessage& m) {
        return std::holds_alternative<content::kind::Call>(m.content);
      })) {
    send(backend::WorkerCommand::LoadCallLog{});
  }
  auto& page = acc.pages[chat];
  const std::size_t before = page.messages.size();
  const bool had_messages = !messages.empty();
  if (older) {
    if (had_messages) page.got_messages = true;
    page.merge(std::move(messages), true);
    page.loading_older = false;
    page.archive_exhausted = exhausted;
    if (from_active) continue_reply_jump(chat, !had_messages, exhausted);
  } else {
    page.merge(std::move(messages), false);
    if (before == 0) page.archive_exhausted = exhausted;
    refresh_viewer_items(chat);
  }
  if (!from_active || acc.open_chat() != chat) return;
  auto& fresh = acc.pages[chat];
  if (!older) {
    if (before == 0 || follow_newest[1]) follow_newest[0] = true;
    if (exhausted && fresh.messages.empty()) request_phone_history(chat, false);
    if (scroll_target && !fresh.messages.empty() && !fresh.find(*scroll_target) && !fresh.loading_older) {
      fresh.loading_older = true;
      const auto& oldest = fresh.messages.front();
      send(backend::WorkerCommand::LoadQuotedMessage{chat, *scroll_target, oldest.timestamp, oldest.id});
    }
  }
}

void App::continue_reply_jump(const std::string& chat, bool empty, bool exhausted) {
  if (!reply_jump || reply_jump->chat != chat) return;
  auto& page = account().pages[chat];
  if (page.find(reply_jump->message_id)) {
    const std::string id = reply_jump->message_id;
    reply_jump.reset();
    reveal_message(chat, id);
  } else if (exhausted) {
    reply_jump.reset();
    announce_status(tr("Replied message not found"));
  } else if (!reply_jump->requested) {
    const std::string target = reply_jump->message_id;
    const bool sent = request_reply_page(chat, target);
    if (reply_jump) reply_jump->requested = sent;
  } else if (empty) {
    reply_jump->not_found = true;
    wake();
  }
}

bool App::request_reply_page(const std::string& chat, const std::string& target) {
  auto& page = account().pages[chat];
  if (page.messages.empty() || page.find(target) || page.loading_older) return false;
  page.loading_older = true;
  const auto& oldest = page.messages.front();
  send(backend::WorkerCommand::LoadQuotedMessage{chat, target, oldest.timestamp, oldest.id});
  return true;
}

void App::apply_message_updated(StoredMessage message) {
  auto& acc = account();
  const bool revoked = std::holds_alternative<content::kind::Revoked>(message.content);
  if (revoked) {
    if (auto it = acc.starred_by_chat.find(message.chat); it != acc.starred_by_chat.end()) it->second.erase(message.id);
    if (auto it = acc.pinned_ids.find(message.chat); it != acc.pinned_ids.end()) it->second.erase(message.id);
  }
  auto page_it = acc.pages.find(message.chat);
  if (page_it == acc.pages.end()) return;
  StoredMessage* old = page_it->second.find(message.id);
  if (!old) return;
  const bool time_changed = old->timestamp != message.timestamp;
  keep_local_files(message, *old);
  const std::string chat = message.chat;
  *old = std::move(message);
  if (time_changed) {
    page_it->second.sort();
    if (!handling_background_account) resort_selection(chat);
  }
}

void App::apply_message_removed(const std::string& chat, const std::string& message_id) {
  auto& acc = account();
  auto page_it = acc.pages.find(chat);
  std::optional<std::string> neighbour;
  if (page_it != acc.pages.end()) {
    auto& msgs = page_it->second.messages;
    auto it = std::find_if(msgs.begin(), msgs.end(), [&](const StoredMessage& m) { return m.id == message_id; });
    if (it != msgs.end()) {
      if (it + 1 != msgs.end()) {
        neighbour = (it + 1)->id;
      } else if (it != msgs.begin()) {
        neighbour = (it - 1)->id;
      }
    }
  }
  if (!handling_background_account && neighbour) {
    if (auto it = reveal_targets.find(chat); it != reveal_targets.end() && it->second == message_id) {
      if (reveal_request && reveal_request->first == chat && reveal_request->second == message_id) {
        reveal_request->second = *neighbour;
      }
      it->second = *neighbour;
    }
  }
  if (page_it != acc.pages.end()) {
    std::erase_if(page_it->second.messages, [&](const StoredMessage& m) { return m.id == message_id; });
  }
  if (!handling_background_account && editing == message_id) {
    editing.reset();
    composer.text.clear();
    composer.mentions.clear();
  }
  drop_viewer_item(chat, message_id);
  refresh_viewer_items(chat);
  if (auto it = acc.pinned_ids.find(chat); it != acc.pinned_ids.end()) it->second.erase(message_id);
  if (auto it = acc.starred_by_chat.find(chat); it != acc.starred_by_chat.end()) it->second.erase(message_id);
}

void App::refresh_viewer_items(const std::string& chat) {
  if (handling_background_account || viewer_chat != chat) return;
  std::optional<std::string> shown;
  if (viewer_item) shown = viewer_item->second;
  send(backend::WorkerCommand::LoadViewerItems{chat, shown});
}

void App::drop_viewer_item(const std::string& chat, const std::string& message_id) {
  if (handling_background_account || viewer_chat != chat) return;
  std::erase(viewer_items, message_id);
}

void App::resort_selection(const std::string& chat) {
  if (!message_selection || message_selection->first != chat) return;
  auto it = account().pages.find(chat);
  if (it == account().pages.end()) return;
  std::unordered_map<std::string_view, std::size_t> position;
  for (std::size_t i = 0; i < it->second.messages.size(); ++i) position.emplace(it->second.messages[i].id, i);
  auto& ids = message_selection->second;
  std::stable_sort(ids.begin(), ids.end(), [&](const std::string& a, const std::string& b) {
    auto pa = position.find(a), pb = position.find(b);
    const std::size_t ia = pa == position.end() ? SIZE_MAX : pa->second;
    const std::size_t ib = pb == position.end() ? SIZE_MAX : pb->second;
    return ia < ib;
  });
}

}  // namespace velmora::app
