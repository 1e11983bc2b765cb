// Reports to the window, the link state and the publication of the account's whole state.
#include <platform/log/log.h>

#include "worker/internal/worker.h"

namespace velmora::backend::worker {

void report(Worker& w, WorkerReport r) {
  if (!w.initial_state_published && r.about_chats()) return;
  if (w.batch_open) {
    w.batch_reports.push_back(std::move(r));
    return;
  }
  w.reports->push(std::move(r));
  if (w.wake) w.wake();
}

void set_link_state(Worker& w, LinkState state) {
  w.link_state = std::move(state);
  if (w.link_state.kind == LinkState::Kind::Failed || w.link_state.kind == LinkState::Kind::Disconnected) {
    platform::log::info(kTarget, "link: {}: {}", w.link_state.name(), w.link_state.reason);
  } else {
    platform::log::info(kTarget, "link: {}", w.link_state.name());
  }
  // The link state is not about chats: it never waits for the batch either, the window shows it at once.
  w.reports->push(WorkerReport{WorkerReport::LinkState{w.link_state}});
  if (w.wake) w.wake();
}

LinkState unlinked_state(const Worker& w) {
  LinkState s = LinkState::of(LinkState::Kind::Unlinked);
  s.qr_code = w.qr_code;
  s.pairing_code = w.pairing_code;
  s.pairing_phone = w.pairing_phone;
  return s;
}

void publish_initial_state(Worker& w) {
  if (w.initial_state_published) return;
  w.initial_state_published = true;
  w.chat_lock_deadline.reset();
  report_chat_list(w);
  std::vector<archive::ContactRow> contacts;
  for (const auto& [id, row] : w.contacts) contacts.push_back(row);
  report(w, WorkerReport{WorkerReport::ContactsChanged{std::move(contacts)}});
  auto held = std::move(w.held_until_published);
  w.held_until_published.clear();
  for (auto& command : held) {
    if (const auto* open = std::get_if<WorkerCommand::OpenChat>(&command.payload)) {
      // Only the loading of the messages waited.
      auto messages = w.archive.messages_before(open->chat, std::nullopt, 50);
      if (messages) {
        report(w, WorkerReport{WorkerReport::ChatMessagesChanged{open->chat, std::move(*messages), false}});
      }
    }
  }
}

void check_chat_lock_deadline(Worker& w) {
  if (!w.chat_lock_deadline || Clock::now() < *w.chat_lock_deadline) return;
  w.chat_lock_deadline.reset();
  if (w.initial_state_published) return;
  publish_initial_state(w);
  report(w, WorkerReport{WorkerReport::Toast{"Locked chats may appear until they sync from your phone"}});
}

std::int64_t unix_now() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

}  // namespace velmora::backend::worker
