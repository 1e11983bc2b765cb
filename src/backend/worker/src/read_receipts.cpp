// Reading a chat and playing a voice message: the chat is marked read in the archive at once; the receipts
// leave in tasks, which first learn whether the account shares read receipts (one-to-one chats get none
// otherwise; groups always do) and tell the worker what they learned.
#include "orvalis/client/read_receipts.h"

#include <platform/log/log.h>

#include <algorithm>
#include <map>

#include "orvalis/client/client.h"
#include "orvalis/client/privacy_settings.h"
#include "worker/internal/worker.h"
#include "zadazi/binary/jid.h"
#include "zadazi/iq/privacy.h"

namespace velmora::backend::worker {

namespace rt = zadazi::runtime;
namespace bin = zadazi::binary;
using C = WorkerCommand;

namespace {

// (sender key, broadcast list) to the ids to acknowledge, newest first.
using ReceiptGroups = std::map<std::pair<std::string, std::optional<std::string>>, std::vector<std::string>>;

bool receipts_to_everyone(const bin::Jid& chat) {
  return chat.server == bin::JidServer::Group || chat.server == bin::JidServer::Broadcast;
}

// Whether receipts may leave: always in groups; in other chats only when the account shares read receipts
// with everybody, which the worker is told either way. None when the privacy settings could not be had.
rt::Task<std::optional<bool>> receipts_allowed(orvalis::client::Client& client, const bin::Jid& chat,
                                               const CommandInbox::Sender& commands, std::string_view withheld_log) {
  if (chat.server == bin::JidServer::Group) co_return true;
  auto settings = co_await orvalis::client::fetch_privacy_settings(client);
  if (!settings) {
    platform::log::debug(kTarget, "{}: {}", withheld_log, settings.error().message());
    co_return std::nullopt;
  }
  const auto* read = zadazi::iq::find_privacy_setting(
      *settings, zadazi::iq::PrivacyCategory{zadazi::iq::PrivacyCategoryName::ReadReceipts});
  const bool shared = read != nullptr && read->value == "all";
  (void)commands.send(WorkerCommand{C::ReadReceiptsPrivacy{!shared}});
  co_return shared;
}

rt::Task<void> read_receipt_task(std::shared_ptr<orvalis::client::Client> client, bin::Jid chat, ReceiptGroups groups,
                                 CommandInbox::Sender commands) {
  const auto allowed =
      co_await receipts_allowed(*client, chat, commands, "receipt withheld: account privacy unavailable");
  if (!allowed || !*allowed) co_return;
  for (const auto& [who, ids] : groups) {
    std::optional<bin::Jid> participant;
    if (!who.first.empty()) {
      auto sender = bin::parse_jid(who.first);
      if (!sender) continue;
      // In a one-to-one chat the sender is the chat itself: the receipt names no participant.
      if (receipts_to_everyone(chat)) participant = *sender;
    }
    for (std::size_t at = 0; at < ids.size(); at += orvalis::client::kReceiptIdsPerStanza) {
      const std::size_t n = std::min(orvalis::client::kReceiptIdsPerStanza, ids.size() - at);
      auto sent =
          co_await orvalis::client::send_read_receipt(*client, chat, participant, std::span(ids).subspan(at, n));
      if (!sent) {
        platform::log::debug(kTarget, "read receipt not sent: {}", sent.error().message());
        break;
      }
    }
  }
}

rt::Task<void> played_receipt_task(std::shared_ptr<orvalis::client::Client> client, bin::Jid chat,
                                   std::optional<bin::Jid> sender, std::string id, CommandInbox::Sender commands) {
  const auto allowed =
      co_await receipts_allowed(*client, chat, commands, "played receipt withheld: account privacy unavailable");
  if (!allowed || !*allowed) co_return;
  auto sent = co_await orvalis::client::send_played_receipt(*client, chat, std::move(sender), std::move(id));
  if (!sent) platform::log::debug(kTarget, "played receipt not sent: {}", sent.error().message());
}

}  // namespace

void mark_chat_read(Worker& w, const std::string& chat, bool send_receipts) {
  auto row = w.archive.chat(chat);
  if (!row || !*row) return;
  std::vector<std::pair<std::string, std::string>> unread;
  if (send_receipts && (*row)->unread > 0) {
    if (auto found = w.archive.unread_incoming_ids(chat, (*row)->unread)) unread = std::move(*found);
  }
  if (auto read = w.archive.mark_chat_read(chat); !read)
    platform::log::warn(kTarget, "could not mark a chat read: {}", read.error().message());
  refresh_chat(w, chat);
  if ((*row)->unread == 0 && !(*row)->marked_unread) return;
  // The phone learns the read state through the pending push.
  if (auto queued = w.archive.queue_read_push(chat); !queued)
    platform::log::warn(kTarget, "could not queue a read state: {}", queued.error().message());
  if (unread.empty() || !w.client) return;
  auto to = bin::parse_jid(chat);
  if (!to) return;
  ReceiptGroups groups;
  for (auto& [id, sender] : unread) {
    auto list = w.archive.broadcast_list(chat, id);
    groups[{std::move(sender), list ? std::move(*list) : std::nullopt}].push_back(std::move(id));
  }
  w.runtime->spawn_detached(read_receipt_task(w.client, *to, std::move(groups), w.commands));
}

void send_played_receipt(Worker& w, C::SendPlayedReceipt p) {
  if (!w.client) return;
  auto chat = bin::parse_jid(chat_key_for_text(w, p.chat));
  if (!chat) return;
  std::optional<bin::Jid> sender;
  if (auto parsed = bin::parse_jid(p.sender); parsed && receipts_to_everyone(*chat)) sender = *parsed;
  w.runtime->spawn_detached(played_receipt_task(w.client, *chat, std::move(sender), std::move(p.id), w.commands));
}

}  // namespace velmora::backend::worker
