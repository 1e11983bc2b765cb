// Receipts and reactions that arrived before their message: moved onto the message once it is filed.
#include <platform/log/log.h>

#include <algorithm>

#include "worker/internal/worker.h"

namespace velmora::backend::worker {

void apply_early_receipts(Worker& w, std::string_view chat, std::string_view id) {
  auto m = w.archive.message(chat, id);
  if (!m || !*m) return;
  if (chat_key_class(chat) == 1) {
    if (auto has = w.archive.has_group_audience(chat, id); has && !*has) {
      if (auto row = w.archive.chat(chat); row && *row && !(*row)->participants.empty())
        (void)save_group_message_audience(w, chat, id, (*row)->participants);
    }
    if (auto settled = w.archive.apply_group_receipts(chat, id); !settled) {
      platform::log::warn(kTarget, "could not apply early group receipts: {}", settled.error().message());
    } else if (*settled) {
      report_message(w, chat, id);
    }
    // The receipt details of the open message-info view are refreshed by their own query.
    return;
  }
  auto taken = w.archive.fold_early_receipts(chat, id);
  if (!taken) {
    platform::log::warn(kTarget, "could not apply early receipts: {}", taken.error().message());
    return;
  }
  if (!*taken) return;
  report_message(w, chat, id);
  const auto [status, at] = **taken;
  if (static_cast<std::uint8_t>(status) >= static_cast<std::uint8_t>(archive::MessageStatus::Read)) {
    if (auto again = w.archive.message(chat, id); again && *again) {
      if (auto raised = w.archive.raise_outgoing_status(chat, (*again)->timestamp, status, at)) {
        for (const auto& other : *raised) report_message(w, chat, other);
      }
    }
  }
  refresh_chat(w, chat);
}

bool save_group_message_audience(Worker& w, std::string_view chat, std::string_view id,
                                 const std::vector<std::string>& recipients) {
  std::vector<std::string> keys;
  const std::string own = own_chat_key(w);
  for (const auto& r : recipients) {
    std::string key = chat_key_for_text(w, r);
    if (key == own || is_own_address(w, key)) continue;
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  }
  if (keys.empty()) return true;
  if (auto saved = w.archive.set_group_audience(chat, id, keys); !saved) {
    platform::log::warn(kTarget, "could not save the group message audience: {}", saved.error().message());
    return false;
  }
  return true;
}

void file_reaction(Worker& w, ReactionRecord record) {
  if (record.enc_payload) {
    // Sealed reactions are opened by the receive path before they reach the worker; one that was not
    // opened there cannot be read here either.
    platform::log::debug(kTarget, "a sealed reaction was not opened");
    return;
  }
  auto target = w.archive.message(record.chat, record.target_id);
  if (!target) {
    platform::log::warn(kTarget, "could not read a reaction's message: {}", target.error().message());
    return;
  }
  if (!*target) {
    w.early_events.note_record(std::move(record));
    return;
  }
  auto updated = w.archive.set_reaction(record.chat, record.target_id, record.sender, record.from_me, record.emoji);
  if (!updated) {
    platform::log::warn(kTarget, "could not store a reaction: {}", updated.error().message());
    return;
  }
  if (*updated) {
    prepare_message_for_view(w, **updated);
    report(w, WorkerReport{WorkerReport::MessageUpdated{std::move(**updated)}});
  }
}

void apply_early_events(Worker& w, std::string_view chat, std::string_view id) {
  const std::string c(chat), i(id);
  // Marks are the receipt filer's; a message filed after them has its receipts from the archive.
  (void)w.early_events.take_mark(c, i);
  for (auto& record : w.early_events.take_records(c, i)) file_reaction(w, std::move(record));
}

}  // namespace velmora::backend::worker
