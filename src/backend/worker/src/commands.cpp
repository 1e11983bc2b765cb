// The command dispatcher: the send gate, then one arm per command.
#include <platform/log/log.h>

#include <cstdio>

#include "orvalis/client/client.h"
#include "orvalis/client/pairing_link.h"
#include "worker/internal/chat_preferences.h"
#include "worker/internal/worker.h"
#include "zadazi/binary/jid.h"
#include "zadazi/iq/message_id.h"

namespace velmora::backend::worker {

namespace rt = zadazi::runtime;
namespace bin = zadazi::binary;
using C = WorkerCommand;

namespace {

constexpr std::string_view kReadOnly = "This conversation is read-only in Velmora";
constexpr std::string_view kUnblock = "Unblock this contact to send messages.";

std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The chat a command writes into, and whether the gate applies only to blocked contacts.
struct Gate {
  const std::string* chat = nullptr;
  bool blocked_only = false;
};
Gate gate_of(const WorkerCommand& c) {
  if (const auto* p = std::get_if<C::SendText>(&c.payload)) return {&p->chat, false};
  if (const auto* p = std::get_if<C::EditMessage>(&c.payload)) return {&p->chat, true};
  if (const auto* p = std::get_if<C::SendReaction>(&c.payload)) return {&p->chat, true};
  return {};
}

// Tells the window why a command that writes into a chat did not pass the gate.
void refuse(Worker& w, const WorkerCommand& c, const std::string& chat, bool blocked) {
  if (const auto* send = std::get_if<C::SendText>(&c.payload)) {
    if (blocked) {
      std::optional<std::string> reply;
      if (send->message.reply) reply = send->message.reply->message_id;
      if (!reply && send->message.quoted) reply = send->message.quoted->id;
      report(w, WorkerReport{WorkerReport::SendRefused{static_cast<std::uint8_t>(SendRefusal::Blocked), chat,
                                                       std::move(reply), send->message.text, std::string(kUnblock)}});
    } else {
      report(w, WorkerReport{WorkerReport::Notice{std::string(kReadOnly)}});
    }
    return;
  }
  if (const auto* edit = std::get_if<C::EditMessage>(&c.payload)) {
    if (auto m = w.archive.message(edit->chat, edit->id); m && *m)
      report(w, WorkerReport{WorkerReport::MessageUpdated{std::move(**m)}});
  }
  report(w, WorkerReport{WorkerReport::Notice{std::string(blocked ? kUnblock : kReadOnly)}});
}

rt::Task<void> pair_task(std::shared_ptr<orvalis::client::Client> client, std::string phone) {
  // Its outcome comes back as the client's pairing-code events.
  (void)co_await orvalis::client::pair_with_code(*client, std::move(phone));
}

// A machine that woke from sleep: a link held as connected is made again at once.
void reconnect_after_wake(Worker& w) {
  if (!w.client || w.link_state.kind != LinkState::Kind::Connected) return;
  platform::log::info(kTarget, "link: the machine woke up, reconnecting");
  set_link_state(w, LinkState::of(LinkState::Kind::Connecting));
  w.runtime->spawn_detached(
      [](std::shared_ptr<orvalis::client::Client> c) -> rt::Task<void> { co_await c->reconnect(); }(w.client));
}

}  // namespace

bool can_send_to(Worker& w, std::string_view chat) {
  if (!w.initial_state_published) return false;
  const std::string key = chat_key_for_text(w, chat);
  if (w.blocked.contains(key)) return false;
  auto row = w.archive.chat(key);
  if (!row) return false;
  if (!*row) {
    const auto server = key_server(key);
    return server != "newsletter" && server != "broadcast";
  }
  return !(*row)->read_only && !(*row)->left && (*row)->kind.value != archive::ChatKind::Broadcast;
}

rt::Task<void> handle_command(Worker& w, WorkerCommand command) {
  if (const auto gate = gate_of(command); gate.chat != nullptr) {
    const std::string key = chat_key_for_text(w, *gate.chat);
    const bool blocked = w.blocked.contains(key);
    if ((!gate.blocked_only || blocked) && !can_send_to(w, key)) {
      refuse(w, command, key, blocked);
      co_return;
    }
  }
  auto& p = command.payload;
  if (auto* c = std::get_if<C::SendText>(&p)) {
    send_text(w, std::move(*c));
  } else if (auto* c = std::get_if<C::SendOutcome>(&p)) {
    send_finished(w, std::move(*c));
  } else if (auto* c = std::get_if<C::GroupMessageAudience>(&p)) {
    group_message_audience(w, std::move(*c));
  } else if (auto* c = std::get_if<C::PinMessage>(&p)) {
    pin_message(w, std::move(*c));
  } else if (auto* c = std::get_if<C::PinMessageResult>(&p)) {
    pin_message_result(w, std::move(*c));
  } else if (auto* c = std::get_if<C::StarMessages>(&p)) {
    star_message(w, std::move(*c));
  } else if (auto* c = std::get_if<C::StoreStars>(&p)) {
    store_stars(w, std::move(*c));
  } else if (auto* c = std::get_if<C::UpdateMessageText>(&p)) {
    apply_edit_outcome(w, std::move(*c));
  } else if (auto* c = std::get_if<C::SendPlayedReceipt>(&p)) {
    send_played_receipt(w, std::move(*c));
  } else if (auto* c = std::get_if<C::ReadReceiptsPrivacy>(&p)) {
    report(w, WorkerReport{WorkerReport::ReadReceiptsSetting{static_cast<std::uint8_t>(c->withheld ? 1 : 0)}});
  } else if (auto* c = std::get_if<C::LoadPinnedMessages>(&p)) {
    load_pinned_messages(w, chat_key_for_text(w, c->chat));
  } else if (auto* c = std::get_if<C::SearchChatMessages>(&p)) {
    search_chat_messages(w, chat_key_for_text(w, c->chat), c->query, c->from, c->to);
  } else if (std::holds_alternative<C::ReconnectAfterWake>(p)) {
    reconnect_after_wake(w);
  } else if (auto* c = std::get_if<C::SendChatState>(&p)) {
    // Typing indicators go out with the send path; without a client they are dropped.
    (void)c;
  } else if (auto* c = std::get_if<C::SaveDraft>(&p)) {
    if (auto saved = w.archive.save_draft(chat_key_for_text(w, c->chat), c->text, unix_now()); !saved)
      std::fprintf(stderr, "draft not stored: %s\n", saved.error().message().c_str());
  } else if (auto* c = std::get_if<C::MarkChatRead>(&p)) {
    mark_chat_read(w, chat_key_for_text(w, c->chat), c->push);
  } else if (auto* c = std::get_if<C::MarkChatUnread>(&p)) {
    const std::string chat = chat_key_for_text(w, c->chat);
    if (auto marked = w.archive.mark_chat_unread(chat); !marked) {
      report(w, WorkerReport{WorkerReport::Notice{marked.error().message()}});
    } else {
      refresh_chat(w, chat);
    }
  } else if (auto* c = std::get_if<C::OpenChat>(&p)) {
    const std::string chat = chat_key_for_text(w, c->chat);
    w.open_chat = chat;
    std::optional<archive::MessageCursor> cursor;
    if (c->anchor) cursor = archive::MessageCursor{c->anchor->timestamp, c->anchor->id};
    open_chat(w, chat, std::move(cursor));
  } else if (auto* c = std::get_if<C::SearchMessages>(&p)) {
    auto found = w.archive.search_messages(c->query, 100);
    report(w, WorkerReport{WorkerReport::SearchResults{
                  c->query, found ? std::move(*found) : std::vector<archive::StoredMessage>{}}});
  } else if (auto* c = std::get_if<C::CreateChat>(&p)) {
    const std::string chat = chat_key_for_text(w, c->chat);
    ensure_chat_row(w, chat, std::nullopt);
    refresh_chat(w, chat);
  } else if (auto* c = std::get_if<C::EditMessage>(&p)) {
    edit_message(w, std::move(*c));
  } else if (auto* c = std::get_if<C::DeleteForEveryone>(&p)) {
    delete_for_everyone(w, chat_key_for_text(w, c->chat), c->id);
  } else if (auto* c = std::get_if<C::DeleteForMe>(&p)) {
    const std::string chat = chat_key_for_text(w, c->chat);
    for (const auto& id : c->ids) {
      auto removed = w.archive.remove_message(chat, id);
      if (!removed) {
        platform::log::warn(kTarget, "could not delete a message: {}", removed.error().message());
      } else if (*removed) {
        report(w, WorkerReport{WorkerReport::MessageRemoved{chat, id}});
      }
    }
    refresh_chat(w, chat);
  } else if (auto* c = std::get_if<C::SetChatMuted>(&p)) {
    const std::string chat = chat_key_for_text(w, c->chat);
    (void)w.archive.set_muted_until_now(chat, c->muted_until);
    refresh_chat(w, chat);
    sync_chat_mute(w, chat, c->muted_until);
  } else if (auto* c = std::get_if<C::SetChatLocked>(&p)) {
    const std::string chat = chat_key_for_text(w, c->chat);
    (void)w.archive.set_locked_now(chat, c->locked);
    refresh_chat(w, chat);
    sync_chat_lock(w, chat, c->locked);
  } else if (auto* c = std::get_if<C::SendReaction>(&p)) {
    send_reaction(w, std::move(*c));
  } else if (auto* c = std::get_if<C::ArchiveChat>(&p)) {
    const std::string chat = chat_key_for_text(w, c->chat);
    (void)w.archive.set_archived(chat, c->archived, now_millis());
    refresh_chat(w, chat);
  } else if (auto* c = std::get_if<C::SetChatPinned>(&p)) {
    const std::string chat = chat_key_for_text(w, c->chat);
    (void)w.archive.set_pinned_now(chat, c->pinned);
    refresh_chat(w, chat);
    sync_chat_pin(w, chat, c->pinned);
  } else if (auto* c = std::get_if<C::SetKeepChatsArchived>(&p)) {
    w.keep_chats_archived = c->keep;
  } else if (auto* c = std::get_if<C::LinkWithPhoneNumber>(&p)) {
    if (!w.client) {
      report(w, WorkerReport{WorkerReport::Notice{"Velmora is not connected to WhatsApp"}});
    } else {
      w.pairing_phone = c->phone;
      set_link_state(w, unlinked_state(w));
      w.runtime->spawn_detached(pair_task(w.client, c->phone));
    }
  } else if (std::holds_alternative<C::Unlink>(p)) {
    co_await wipe_account(w);
  } else if (std::holds_alternative<C::UnlinkRemovedAccount>(p)) {
    co_await stop_connection(w);
    report(w, WorkerReport{WorkerReport::RemovedAccountUnlinked{}});
  } else if (std::holds_alternative<C::ReconnectNow>(p) || std::holds_alternative<C::RestartConnection>(p)) {
    co_await stop_connection(w);
    if (w.wipe_pending) {
      co_await retry_wipe(w);
    } else {
      co_await start_connection(w);
    }
  } else if (auto* c = std::get_if<C::SendPresence>(&p)) {
    w.presence_wanted = c->available;
    w.last_activity_at = Clock::now();
  } else if (auto* c = std::get_if<C::SetDownloadFolder>(&p)) {
    set_download_folder(w, std::move(c->folder));
  } else if (auto* c = std::get_if<C::DownloadAttachment>(&p)) {
    download_attachment(w, std::move(*c));
  } else if (auto* c = std::get_if<C::AttachmentDownloaded>(&p)) {
    attachment_downloaded(w, std::move(*c));
  } else if (auto* c = std::get_if<C::SendPhotoOrVideo>(&p)) {
    send_photo_or_video(w, std::move(*c));
  } else if (auto* c = std::get_if<C::SendImage>(&p)) {
    send_pasted_picture(w, std::move(*c));
  } else if (auto* c = std::get_if<C::MessagePrepared>(&p)) {
    file_prepared_message(w, std::move(*c));
  } else if (auto* c = std::get_if<C::FetchLinkPreview>(&p)) {
    fetch_link_preview(w, std::move(c->link));
  } else if (auto* c = std::get_if<C::Unbuilt>(&p)) {
    platform::log::debug(kTarget, "command {} has no handler yet", static_cast<unsigned>(c->kind));
  } else if (!std::holds_alternative<C::Stop>(p) && !std::holds_alternative<C::StartOverWithNewArchive>(p)) {
    // The window's commands whose arms are not built yet.
    platform::log::debug(kTarget, "command {} has no handler yet", static_cast<unsigned>(command.kind()));
  }
  // Stop and StartOverWithNewArchive do nothing here: the main loop and the archive opening take them.
}

}  // namespace velmora::backend::worker
