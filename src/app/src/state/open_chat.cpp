#include <algorithm>

#include "velmora/app/state/app.h"
#include "velmora/util/util.h"

namespace velmora::app {

const ChatRow* App::chat_row(std::string_view chat) const {
  const auto& rows = account().chat_rows;
  auto it = std::find_if(rows.begin(), rows.end(), [&](const ChatRow& r) { return r.id == chat; });
  return it == rows.end() ? nullptr : &*it;
}

ChatRow* App::chat_row(std::string_view chat) { return const_cast<ChatRow*>(std::as_const(*this).chat_row(chat)); }

void App::set_open_chat(std::optional<std::string> chat) {
  if (account().open_chat() != chat) reset_info_pane();
  account().open_chat() = std::move(chat);
}

void App::reset_info_pane() {
  // The info pane's own results come with its screen; nothing of it is held here yet.
}

void App::request_chat_open(const std::string& chat) {
  auto& page = account().pages[chat];
  if (page.opened) return;
  page.opened = true;
  send(backend::WorkerCommand::OpenChat{chat, std::nullopt});
  send(backend::WorkerCommand::LoadPinnedMessages{chat});
}

void App::save_draft(const std::string& chat, std::string text) {
  saved_draft = std::make_pair(chat, text);
  send(backend::WorkerCommand::SaveDraft{chat, std::move(text)});
}

void App::unload_chat(const std::string& chat) {
  auto& acc = account();
  const bool is_open = acc.open_chat() == chat;
  if (!handling_background_account && is_open) ++chat_generation;
  std::erase_if(acc.search_hits, [&](const StoredMessage& m) { return m.chat == chat; });
  acc.typing.erase(chat);
  if (handling_background_account) {
    if (is_open) acc.open_chat().reset();
    return;
  }
  if (viewer_item && viewer_item->first == chat) viewer_item.reset();
  if (dialog && dialog->bound_to_chat() && dialog->chat == chat) dialog.reset();
  if (!is_open) return;
  if (typing) {
    typing = false;
    send(backend::WorkerCommand::SendChatState{chat, kIdle});
  }
  last_keystroke.reset();
  set_open_chat(std::nullopt);
  composer = {};
  staged.clear();
  view_once = false;
  reply_to.reset();
  editing.reset();
  popup_open = false;
  composer_panel.reset();
  dialog.reset();
}

void App::close_and_unload_chat(const std::string& chat) {
  auto& acc = account();
  if (handling_background_account) {
    unload_chat(chat);
    return;
  }
  if (acc.open_chat() == chat) {
    auto& stash = acc.stash[chat];
    stash.staged = std::exchange(staged, {});
    stash.view_once = std::exchange(view_once, false);
    stash.reply = std::exchange(reply_to, std::nullopt);
    if (!editing && composer.text.empty()) {
      send(backend::WorkerCommand::SaveDraft{chat, ""});
    } else if (!editing && !(saved_draft && saved_draft->first == chat && saved_draft->second == composer.text)) {
      stash.draft = std::exchange(composer.text, {});
      stash.mentions = std::exchange(composer.mentions, {});
      send(backend::WorkerCommand::SaveDraft{chat, stash.draft.value_or("")});
    }
  }
  saved_draft.reset();
  unload_chat(chat);
}

void App::open_chat(const std::string& chat) {
  auto& acc = account();
  if (const ChatRow* row = chat_row(chat); row && row->locked && !locked_chats_visible()) return;
  if (acc.open_chat() != chat) {
    // Leave the previous chat, keeping what was typed in it.
    ++chat_generation;
    view_once = false;
    reply_jump.reset();
    message_selection.reset();
    selection_anchor.reset();
    if (auto previous = acc.open_chat()) {
      auto& stash = acc.stash[*previous];
      stash.reply = std::exchange(reply_to, std::nullopt);
      stash.staged = std::exchange(staged, {});
      std::string text = std::exchange(composer.text, {});
      if (!editing && !util::trim_white_space(text).empty()) {
        stash.draft = std::move(text);
        stash.mentions = std::exchange(composer.mentions, {});
      } else {
        stash.draft.reset();
        composer.mentions.clear();
      }
      if (typing) {
        typing = false;
        send(backend::WorkerCommand::SendChatState{*previous, kIdle});
      }
      last_keystroke.reset();
      if (stash.draft) {
        save_draft(*previous, *stash.draft);
      } else {
        send(backend::WorkerCommand::SaveDraft{*previous, ""});
      }
    }
    // Enter the new one with its own stash.
    if (auto it = acc.stash.find(chat); it != acc.stash.end()) {
      composer.text = it->second.draft.value_or("");
      composer.mentions = std::move(it->second.mentions);
      reply_to = std::move(it->second.reply);
      staged = std::move(it->second.staged);
      view_once = it->second.view_once;
      acc.stash.erase(it);
    } else {
      composer = {};
    }
    acc.draft_loaded = !composer.text.empty();
    editing.reset();
    composer_panel.reset();
    composer.cursor.reset();
  }
  set_open_chat(chat);
  if (view != 1) view = 0;
  follow_newest[0] = true;
  request_composer_focus();
  request_chat_open(chat);
  const auto& page = acc.pages[chat];
  if (page.archive_exhausted && page.messages.empty()) request_phone_history(chat, false);
  if (const ChatRow* row = chat_row(chat); row && (row->unread > 0 || row->marked_unread)) mark_chat_read(chat);
  if (settings.last_chat != chat) {
    settings.last_chat = chat;
    settings_dirty = true;
  }
  if (acc.account.settings.last_chat != chat) {
    acc.account.settings.last_chat = chat;
    acc.account.settings_changed = true;
  }
}

void App::mark_chat_read(const std::string& chat) {
  if (ChatRow* row = chat_row(chat)) {
    row->unread = 0;
    row->marked_unread = false;
    row->unread_mention.reset();
  }
  send(backend::WorkerCommand::MarkChatRead{chat, account().account.settings.send_read_receipts});
}

bool App::apply_navigation_entry(const state::NavEntry& entry, platform::gui::Context* ctx) {
  if (!entry.chat) {
    if (account().open_chat()) perform_action(action::CloseChat{}, ctx);
  } else if (account().open_chat() != entry.chat) {
    if (chat_row(*entry.chat)) {
      perform_action(action::OpenChat{*entry.chat, {}, false}, ctx);
    } else {
      perform_action(action::CloseChat{}, ctx);
    }
  }
  if (entry.page != view) perform_action(action::ShowSection{entry.page}, ctx);
  if (!entry.chat || account().open_chat() == entry.chat) return true;
  navigation.forget_chat(*entry.chat);
  return false;
}

bool App::navigate_back(platform::gui::Context* ctx) {
  while (auto entry = navigation.back()) {
    if (apply_navigation_entry(*entry, ctx)) return true;
  }
  return false;
}

bool App::navigate_forward(platform::gui::Context* ctx) {
  while (auto entry = navigation.forward()) {
    if (apply_navigation_entry(*entry, ctx)) return true;
  }
  return false;
}

void App::start_typing() {
  last_keystroke = clock();
  const auto& chat = account().open_chat();
  if (!typing && account().account.settings.send_typing && chat) {
    typing = true;
    send(backend::WorkerCommand::SendChatState{*chat, kTyping});
  }
}

void App::stop_typing(const std::string& chat) {
  if (typing) {
    typing = false;
    send(backend::WorkerCommand::SendChatState{chat, kIdle});
  }
  last_keystroke.reset();
}

}  // namespace velmora::app
