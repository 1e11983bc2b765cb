#include <fmt/core.h>

#include <array>

#include "platform/log/log.h"
#include "velmora/app/state/app.h"

namespace velmora::app {
namespace {

using backend::WorkerReport;
using R = backend::WorkerReport;

// Notices the worker sends whose wording the window translates itself.
constexpr std::array<std::string_view, 8> kKnownNotices = {
    "Could not change disappearing messages.",
    "This chat already has three pinned messages",
    "Only admins can change disappearing messages.",
    "Connect to WhatsApp to change disappearing messages.",
    "Velmora can't join group calls yet: open the link on your phone.",
    "WhatsApp hasn't turned on group calls from a computer for your account yet. Ask someone in the group to call "
    "it, and answer here.",
    "Unblock this contact to call them.",
    "Unblock this contact to send messages.",
};

std::string_view archive_failure_text(std::uint8_t failure, bool archiving) {
  switch (failure) {
    case 1:
      return "Could not read this chat. Try again";
    case 2:
      return archiving ? "Could not confirm archiving on WhatsApp. Try again"
                       : "Could not confirm unarchiving on WhatsApp. Try again";
    case 3:
      return "WhatsApp updated this chat, but Velmora could not save the change";
    default:
      return archiving ? "Connect to WhatsApp to archive this chat" : "Connect to WhatsApp to unarchive this chat";
  }
}

}  // namespace

std::string App::notice_text(std::string_view text) const {
  for (auto known : kKnownNotices)
    if (known == text) return tr(known);
  return std::string(text);
}

void App::handle_worker_report(WorkerReport r, bool from_active) {
  const bool fg = from_active;
  const bool bg = handling_background_account;
  auto& acc = account();
  std::visit(
      [&](auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, R::HistoryStatus>) {
          // The status banner shows the first history load.
          acc.history_loading = p.loading;
          if (!p.loading) acc.history_percent.reset();
        } else if constexpr (std::is_same_v<P, R::HistoryProgress>) {
          if (acc.history_loading) acc.history_percent = std::min<std::uint32_t>(p.percent, 100);
        } else if constexpr (std::is_same_v<P, R::BlockList>) {
          acc.blocked =
              p.blocked ? std::set<std::string>(p.blocked->begin(), p.blocked->end()) : std::set<std::string>{};
          acc.block_list_loaded = p.blocked.has_value();
          if (!bg && p.failure == 0) toast_error(tr("Connect to WhatsApp to block or unblock contacts."));
          if (!bg && p.failure == 1)
            toast_error(tr("Could not change this contact's block. Try again, or use WhatsApp on your phone."));
        } else if constexpr (std::is_same_v<P, R::LinkState>) {
          apply_link_state(std::move(p.state), fg);
        } else if constexpr (std::is_same_v<P, R::Chats>) {
          apply_chat_list(std::move(p.chats));
        } else if constexpr (std::is_same_v<P, R::Labels>) {
          apply_labels(std::move(p.labels));
        } else if constexpr (std::is_same_v<P, R::Drafts>) {
          apply_drafts(std::move(p.drafts));
        } else if constexpr (std::is_same_v<P, R::StarsChanged>) {
          auto& set = acc.starred_by_chat[p.chat];
          if (p.starred) {
            set.insert(p.id);
          } else {
            set.erase(p.id);
          }
          if (fg && p.show) toast(tr(p.starred ? "Starred" : "Star removed"));
        } else if constexpr (std::is_same_v<P, R::ChatUpdated>) {
          apply_chat_row(std::move(p.chat), fg);
        } else if constexpr (std::is_same_v<P, R::PinnedMessages>) {
          acc.pinned_messages[p.chat] = std::move(p.pins);
        } else if constexpr (std::is_same_v<P, R::MessagePinChanged>) {
          auto& set = acc.pinned_ids[p.chat];
          if (p.pinned) {
            set.insert(p.id);
          } else {
            set.erase(p.id);
          }
          if (fg) toast(tr(p.pinned ? "Pinned for 7 days" : "Pin removed"));
        } else if constexpr (std::is_same_v<P, R::ChatMessagesChanged>) {
          apply_chat_messages(std::move(p.chat), std::move(p.messages), p.older, p.archive_exhausted, fg);
        } else if constexpr (std::is_same_v<P, R::QuotedMessage>) {
          const bool requested_jump = fg && reply_jump && reply_jump->chat == p.chat && reply_jump->requested;
          handle_worker_report(WorkerReport{R::ChatMessagesChanged{p.chat, {}, true, false}}, from_active);
          if (requested_jump) reply_jump.reset();
          handle_worker_report(WorkerReport{R::Notice{std::move(p.notice)}}, from_active);
        } else if constexpr (std::is_same_v<P, R::MessageUpdated>) {
          apply_message_updated(std::move(p.message));
        } else if constexpr (std::is_same_v<P, R::ChatState>) {
          auto& list = acc.typing[p.chat];
          std::erase_if(list, [&](const TypingEntry& e) { return e.member == p.member; });
          if (p.activity != 2) list.push_back({p.member, clock(), p.activity});
          if (list.empty()) acc.typing.erase(p.chat);
        } else if constexpr (std::is_same_v<P, R::MessageRemoved>) {
          apply_message_removed(p.chat, p.id);
        } else if constexpr (std::is_same_v<P, R::ChatDeleted>) {
          forget_deleted_chat(p.chat);
        } else if constexpr (std::is_same_v<P, R::ChatCleared>) {
          apply_chat_cleared(p.chat, p.up_to, fg);
        } else if constexpr (std::is_same_v<P, backend::UploadProgress>) {
          apply_upload_progress(std::move(p));
        } else if constexpr (std::is_same_v<P, R::TaskFinished>) {
          upload_finished(p.transfer_id);
        } else if constexpr (std::is_same_v<P, R::LinkPreview>) {
          apply_link_preview(std::move(p.link), std::move(p.preview), fg);
        } else if constexpr (std::is_same_v<P, R::AccountMeta>) {
          apply_link_preview_setting(p.link_previews_disabled, fg);
        } else if constexpr (std::is_same_v<P, R::MessagesLoaded>) {
          auto& page = acc.pages[p.chat];
          if (p.archive_has_older) {
            page.archive_exhausted = false;
          } else {
            page.phone_loading = false;
            page.phone_more = false;
            page.last_answer_at = clock();
            if (p.got_messages || page.got_messages) {
              page.phone_attempts = 0;
            } else if (page.phone_attempts < ChatPage::kMaxPhoneAttempts) {
              ++page.phone_attempts;
            }
            page.got_messages = false;
          }
        } else if constexpr (std::is_same_v<P, R::ClipboardImage>) {
          copy_image_to_clipboard(std::move(p.result));
        } else if constexpr (std::is_same_v<P, R::UpdateAvailable>) {
          if (latest_release != p.release) toast(fmt::format("Velmora {} is available", p.release.version));
          latest_release = std::move(p.release);
        } else if constexpr (std::is_same_v<P, R::RemovedAccountUnlinked>) {
          // Taken by the per-frame update before it gets here.
        } else if constexpr (std::is_same_v<P, R::ArchiveFailed>) {
          toast_error(tr(archive_failure_text(p.failure, p.archiving)));
        } else if constexpr (std::is_same_v<P, R::Notice>) {
          toast_error(notice_text(p.text));
        }
      },
      r.payload);
  if (!handling_background_account) prune_message_selection();
}

}  // namespace velmora::app
