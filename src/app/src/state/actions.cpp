#include <algorithm>
#include <limits>

#include "platform/gui/context/context.h"
#include "platform/log/log.h"
#include "velmora/app/state/app.h"
#include "velmora/util/util.h"

namespace velmora::app {
namespace {

constexpr std::size_t kReactionLimit = 36;

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// The actions that pass while the app lock is engaged.
bool allowed_while_locked(const UiAction& a) {
  return std::holds_alternative<action::Quit>(a) || std::holds_alternative<action::DismissToast>(a) ||
         std::holds_alternative<action::UnlockApp>(a) || std::holds_alternative<action::SetLockScreenStep>(a) ||
         std::holds_alternative<action::ResetLockedApp>(a);
}

// The chat an action writes to, for the blocked-contact gate.
std::optional<std::string> written_chat(const UiAction& a, const std::optional<std::string>& open) {
  if (auto* p = std::get_if<action::SendText>(&a)) return p->chat;
  if (auto* p = std::get_if<action::React>(&a)) return p->chat;
  if (std::holds_alternative<action::SendSticker>(a) || std::holds_alternative<action::SendGif>(a)) return open;
  return std::nullopt;
}

archive::ChatKind kind_of_address(std::string_view chat) { return archive::ChatKind::for_chat_id(chat); }

}  // namespace

void App::perform_action(UiAction a, platform::gui::Context* ctx) {
  // 1. The app lock lets only a few actions through; a chat to open or a jump waits for the unlock.
  if (locked) {
    if (std::holds_alternative<action::OpenChat>(a) || std::holds_alternative<action::JumpToMessage>(a)) {
      deferred_while_locked.push_back(std::move(a));
    } else if (auto* fill = std::get_if<action::FillComposer>(&a)) {
      // The text goes with the chat waiting to open, if any.
      for (auto& d : deferred_while_locked) {
        if (auto* open = std::get_if<action::OpenChat>(&d); open && open->chat == fill->chat) {
          deferred_fill = std::move(*fill);
          break;
        }
      }
    }
    if (!allowed_while_locked(a)) return;
  }
  // 4. Nothing is written to a blocked contact.
  if (auto chat = written_chat(a, account().open_chat()); chat && account().blocked.contains(*chat)) {
    toast_error(tr("Unblock this contact to send messages."));
    return;
  }
  if (auto* p = std::get_if<action::SendStagedAttachments>(&a);
      p && p->account == account().id() && account().blocked.contains(p->chat)) {
    toast_error(tr("Unblock this contact to send messages."));
    return;
  }
  std::visit(
      Overload{
          [&](action::ShowSection& p) {
            if (p.section == 1) send(backend::WorkerCommand::LoadCallLog{});
            view = p.section;
            dialog.reset();
            composer.cursor.reset();
            if (p.section == 0) request_composer_focus();
          },
          [&](action::NavigateBack&) { (void)navigate_back(ctx); },
          [&](action::NavigateForward&) { (void)navigate_forward(ctx); },
          [&](action::OpenChatAtFirstUnread& p) {
            const ChatRow* row = chat_row(p.chat);
            if (row && account().open_chat() != p.chat && row->unread_mention) {
              perform_action(action::JumpToMessage{p.chat, *row->unread_mention}, ctx);
            } else {
              open_chat(p.chat);
            }
          },
          [&](action::OpenChat& p) {
            if (!chat_row(p.chat)) {
              ChatRow placeholder;
              placeholder.id = p.chat;
              placeholder.name = p.name;
              placeholder.kind = kind_of_address(p.chat);
              account().chat_rows.push_back(std::move(placeholder));
              send(backend::WorkerCommand::CreateChat{p.chat, p.name});
            }
            open_chat(p.chat);
            if (p.close_dialog) dialog.reset();
          },
          [&](action::FillComposer& p) {
            if (account().open_chat() != p.chat || editing || !util::trim_white_space(composer.text).empty() ||
                reply_to) {
              return;
            }
            composer.text = std::move(p.text);
            composer.mentions.clear();
            composer.cursor.reset();
            request_composer_focus();
          },
          [&](action::JumpToMessage& p) {
            if (!chat_row(p.chat)) return;
            open_chat(p.chat);
            if (account().open_chat() != p.chat) return;
            follow_newest = {false, false};
            scroll_target = p.message_id;
            highlight = std::make_pair(p.chat, p.message_id);
            reply_jump = ReplyJump{p.chat, p.message_id, 0, frame_number, false, false};
            auto& page = account().pages[p.chat];
            if (!page.find(p.message_id) && !page.messages.empty()) {
              reply_jump->requested = request_reply_page(p.chat, p.message_id);
            }
          },
          [&](action::CloseChat&) {
            auto open = account().open_chat();
            if (!open) return;
            const std::string chat = *open;
            set_open_chat(std::nullopt);
            ++chat_generation;
            auto& stash = account().stash[chat];
            stash.reply = std::exchange(reply_to, std::nullopt);
            stash.staged = std::exchange(staged, {});
            stash.view_once = std::exchange(view_once, false);
            stop_typing(chat);
            std::string text = std::exchange(composer.text, {});
            if (editing) {
              editing.reset();
              composer.mentions.clear();
            } else if (!util::trim_white_space(text).empty()) {
              stash.draft = text;
              stash.mentions = std::exchange(composer.mentions, {});
            }
            if (stash.draft && !(saved_draft && saved_draft->first == chat && saved_draft->second == *stash.draft)) {
              save_draft(chat, *stash.draft);
            } else if (!stash.draft) {
              send(backend::WorkerCommand::SaveDraft{chat, ""});
            }
          },
          [&](action::SendText& p) {
            send_text(p.chat, p.text, std::move(p.reply));
            composer.text.clear();
            composer.mentions.clear();
            reply_to.reset();
          },
          [&](action::ComposerTyping& p) {
            if (p.typing) {
              start_typing();
            } else {
              stop_typing(p.chat);
            }
          },
          [&](action::MarkChatRead& p) { mark_chat_read(p.chat); },
          [&](action::LoadOlderMessages& p) { load_older_messages(p.chat, p.explicit_request); },
          [&](action::DismissToast& p) {
            if (p.index < toasts.size()) toasts.erase(toasts.begin() + static_cast<std::ptrdiff_t>(p.index));
          },
          [&](action::StartReply& p) {
            if (editing) perform_action(action::CancelEdit{}, ctx);
            reply_to = ReplyTarget{p.message_id, std::nullopt};
            request_composer_focus();
          },
          [&](action::CancelReply&) {
            reply_to.reset();
            highlight.reset();
          },
          [&](action::StartEdit& p) {
            const auto& open = account().open_chat();
            if (!open) return;
            const StoredMessage* m = account().pages[*open].find(p.message_id);
            const auto* text = m ? std::get_if<content::kind::Text>(&m->content) : nullptr;
            if (!text) return;
            editing = p.message_id;
            view_once = false;
            reply_to.reset();
            composer.text = text->text;
            composer.mentions.clear();
            composer.cursor = std::numeric_limits<std::size_t>::max();
            request_composer_focus();
          },
          [&](action::CancelEdit&) {
            if (!editing) return;
            editing.reset();
            composer = {};
            composer.cursor = 0;
          },
          [&](action::InsertIntoComposer& p) {
            insert_at_cursor(p.text);
            remember_recent_emoji(p.text);
            request_composer_focus();
          },
          [&](action::SetViewOnce& p) {
            view_once = p.on;
            if (p.on) {
              composer_panel.reset();
              popup_open = false;
            }
          },
          [&](action::ToggleComposerPanel& p) {
            view_once = false;
            composer.cursor.reset();
            if (composer_panel == p.panel) {
              composer_panel.reset();
              request_composer_focus();
              return;
            }
            composer_panel = p.panel;
            if (p.panel == 1 && gif_search.query.empty() && !gif_search.loading)
              actions.push_back(action::SearchGifs{});
          },
          [&](action::CloseComposerPanel&) {
            composer_panel.reset();
            popup_open = false;
            request_composer_focus();
          },
          [&](action::AttachFiles& p) {
            ClipboardAttachment files;
            files.files = std::move(p.files);
            if (!files.files.empty()) accept_drop(files);
          },
          [&](action::JumpToNewest&) { follow_newest[0] = true; },
          [&](action::SendSticker& p) {
            const auto& open = account().open_chat();
            if (!open) return;
            send(backend::WorkerCommand::SendMadeSticker{std::move(p.file), *open,
                                                         std::exchange(reply_to, std::nullopt)});
            if (!favourites_order()) after_send_mark = true;
            follow_newest[0] = true;
          },
          [&](action::SearchGifs& p) {
            gif_search.query = std::string(util::trim_white_space(p.query));
            gif_search.more = false;
            search_gifs(0);
          },
          [&](action::LoadMoreGifs&) {
            if (!gif_search.loading && gif_search.more) search_gifs(gif_search.next_offset);
          },
          [&](action::SendGif& p) {
            const auto open = account().open_chat();
            if (!open) return;
            toast(tr("Sending GIF\u2026"));
            send(backend::WorkerCommand::SendVideo{*open, std::move(p.gif_id), std::move(p.url),
                                                   std::exchange(reply_to, std::nullopt)});
            composer_panel.reset();
            if (!favourites_order()) after_send_mark = true;
            follow_newest[0] = true;
            request_composer_focus();
          },
          [&](action::React& p) {
            if (!p.emoji.empty()) {
              auto& list = settings.reaction_emoji;
              std::uint32_t uses = 1;
              if (auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == p.emoji; });
                  it != list.end()) {
                uses = it->second == std::numeric_limits<std::uint32_t>::max() ? it->second : it->second + 1;
              }
              std::erase_if(list, [&](const auto& e) { return e.first == p.emoji; });
              list.insert(list.begin(), {p.emoji, uses});
              std::stable_sort(list.begin(), list.end(),
                               [](const auto& x, const auto& y) { return x.second > y.second; });
              if (list.size() > kReactionLimit) list.resize(kReactionLimit);
              remember_recent_emoji(p.emoji);
            }
            popup_open = false;
            send(backend::WorkerCommand::SendReaction{p.chat, p.message_id, p.emoji});
          },
          [&](action::OpenDialog& p) {
            chat_lock_code_input.clear();
            chat_lock_code_repeat.clear();
            chat_lock_code_mismatch = false;
            dialog = std::move(p.dialog);
          },
          [&](action::CloseDialog&) {
            chat_lock_code_input.clear();
            chat_lock_code_repeat.clear();
            chat_lock_code_mismatch = false;
            dialog.reset();
          },
          [&](action::Quit&) { quitting = true; },
          [&](action::CopyText& p) {
            if (ctx) ctx->copy_text(std::move(p.text));
            toast(tr("Copied"));
          },
          [&](action::LinkWithPhoneNumber& p) {
            std::string digits;
            for (char c : p.phone)
              if (c >= '0' && c <= '9') digits += c;
            if (digits.size() < 7) {
              toast_error(tr("Enter the phone number with its country code, using digits only"));
              return;
            }
            send(backend::WorkerCommand::LinkWithPhoneNumber{std::move(digits)});
          },
          [&](action::UnlockApp&) { start_unlock_check(); },
          [&](action::SetLockScreenStep& p) {
            if (lock_screen.mode != 2) lock_screen.mode = p.mode;
          },
          [&](action::ResetLockedApp&) {
            if (!locked) return;
            lock_screen.mode = 2;
            for (auto& acc : accounts) acc.backend.send(backend::WorkerCommand{backend::WorkerCommand::Unlink{}});
          },
          [&](action::ReconnectNow&) { send(backend::WorkerCommand::ReconnectNow{}); },
          [&](action::KeepInUnreadFilter& p) {
            if (account().account.chat_filter == settings::ChatFilter::Kind::Unread && !chat_filter)
              account().kept_in_unread.insert(std::move(p.chat));
          },
          [&](action::OpenLockedChats&) {
            if (locked_chats_visible() || !search_is_chat_lock_code()) return;
            locked_chats_open = true;
            unlocked_chat_lock_hash = settings.chat_lock_code_hash;
          },
          [&](action::MessageYourself&) {
            const auto& own = account().me_pn;
            if (!own) return;
            const std::string chat = *own;
            const ChatRow* row = chat_row(chat);
            if (row && row->locked && !locked_chats_visible()) return;
            if (!row) {
              ChatRow placeholder;
              placeholder.id = chat;
              placeholder.name = tr("You");
              placeholder.kind = kind_of_address(chat);
              account().chat_rows.push_back(std::move(placeholder));
              send(backend::WorkerCommand::CreateChat{chat, tr("You")});
            }
            open_chat(chat);
          },
          [&](action::SendStagedAttachments& p) {
            std::vector<Mention> mentions;
            for (auto& [address, name] : p.mentions) mentions.push_back({std::move(address), std::move(name)});
            send_staged(p.account, p.chat, p.caption, std::move(mentions));
          },
          [&]<action::MessageAction T>(T& p) { perform_message_action(UiAction(std::move(p))); },
          [&](auto&) { perform_composer_action(a, ctx); },
      },
      a);
}

void App::search_gifs(std::uint64_t offset) {
  ++gif_search.generation;
  gif_search.loading = true;
  const auto key = util::trim_white_space(settings.giphy_key);
  send(backend::WorkerCommand::SearchGifs{
      gif_search.query, key.empty() ? std::nullopt : std::optional<std::string>(key), offset, gif_search.generation});
}

void App::on_exit() {
  if (settings_dirty) save_settings();
  for (auto& acc : accounts) {
    if (acc.account.settings_changed) {
      account::save_account_settings(acc.account, file_writer);
      acc.account.settings_changed = false;
    }
  }
  if (const auto& open = account().open_chat(); open && !editing) {
    if (!(saved_draft && saved_draft->first == *open && saved_draft->second == composer.text)) {
      save_draft(*open, composer.text);
    }
  }
  // Stop to every backend, then one deadline for all of them.
  std::vector<backend::BackendHandle*> handles;
  for (auto& acc : accounts) handles.push_back(&acc.backend);
  backend::shut_down_all(std::move(handles));
  (void)file_writer.flush(std::chrono::seconds(4));
}

void App::on_window_open() {
  focus_window_requested = true;
  window_hidden = false;
  paste_tracker.reset_keys();
  request_composer_focus();
}

}  // namespace velmora::app
