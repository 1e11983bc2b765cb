// Reports to the window and the gate in front of them, the link state, the one publication of the
// account's state, the chat-view requests that wait for it, and the recovery of the phone's chat-lock
// state that decides when it happens.
#include <platform/log/log.h>

#include <limits>

#include "orvalis/client/app_state_link.h"
#include "orvalis/client/client.h"
#include "worker/internal/worker.h"

namespace velmora::backend::worker {

namespace rt = zadazi::runtime;

namespace {

constexpr auto kChatLockWait = std::chrono::seconds(10);
constexpr std::string_view kChatLockToast =
    "Couldn't confirm which chats are locked on your phone yet. Chats locked there may appear until they sync.";

void show_chat_lock_toast(Worker& w) {
  if (w.chat_lock_toast_shown) return;
  w.chat_lock_toast_shown = true;
  report(w, WorkerReport{WorkerReport::Toast{std::string(kChatLockToast)}});
}

rt::Task<void> chat_lock_recovery_task(std::shared_ptr<orvalis::client::Client> client, EventInbox::Sender events,
                                       std::uint64_t generation, std::vector<orvalis::persistence::WAPatchName> names) {
  auto outcome = co_await orvalis::client::resync_app_state(*client, std::move(names), false);
  WorkerEvent item;
  item.kind = WorkerEvent::Kind::ChatLockRecovered;
  item.chat_lock.generation = generation;
  // The resync reports the whole list: done means every collection, `regular_low` among them, came in.
  if (std::holds_alternative<orvalis::persistence::ResyncDone>(outcome)) {
    item.chat_lock.regular_low = true;
    item.chat_lock.complete = true;
  }
  (void)events.send(std::move(item));
}

}  // namespace

void report(Worker& w, WorkerReport r) {
  if (!w.initial_state_published) {
    if (auto* h = std::get_if<WorkerReport::HistoryStatus>(&r.payload)) h->loading = true;
    if (r.held_until_published()) return;
  }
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

WorkerReport own_profile_report(const Worker& w) {
  return WorkerReport{WorkerReport::OwnProfile{w.me_pn, w.me_name, w.me_about, own_chat_key(w)}};
}

void load_account_identity(Worker& w) {
  if (auto v = w.archive.meta("me_pn"); v && *v) w.me_pn = **v;
  if (auto v = w.archive.meta("me_lid"); v && *v) w.me_lid = **v;
  if (auto v = w.archive.meta("me_name"); v && *v) w.me_name = **v;
  if (auto v = w.archive.meta("me_about"); v && *v && !(*v)->empty()) w.me_about = **v;
  if (auto mappings = w.archive.lid_mappings()) {
    for (auto& [lid, pn] : *mappings) w.lid_to_pn[lid] = pn;
  }
  if (auto contacts = w.archive.contacts()) {
    for (auto& c : *contacts) w.contacts[c.id] = std::move(c);
  }
  if (w.me_pn || w.me_lid) report(w, own_profile_report(w));
  report(w, WorkerReport{WorkerReport::AccountMeta{w.link_previews_disabled}});
  std::vector<archive::ContactRow> contacts;
  for (const auto& [id, row] : w.contacts) contacts.push_back(row);
  report(w, WorkerReport{WorkerReport::ContactsChanged{std::move(contacts)}});
}

void publish_initial_state(Worker& w) {
  if (w.initial_state_published) return;
  w.initial_state_published = true;
  load_account_identity(w);
  // The chat list goes with the rest: every list reported before publication was held back.
  report_chat_list(w);
  WorkerReport::BlockList blocks;
  blocks.blocked = std::vector<std::string>(w.blocked.begin(), w.blocked.end());
  blocks.generation = w.blocklist_generation;
  blocks.failure = 2;
  report(w, WorkerReport{std::move(blocks)});
  report(w, WorkerReport{WorkerReport::HistoryStatus{w.history_loading}});
  if (auto starred = w.archive.starred_messages(500)) {
    for (auto& [m, at] : *starred) prepare_message_for_view(w, m);
    report(w, WorkerReport{WorkerReport::StarredMessages{std::move(*starred)}});
  }
  auto deferred = std::move(w.deferred_view_requests);
  w.deferred_view_requests.clear();
  for (auto& d : deferred) {
    if (auto* load = std::get_if<DeferredViewRequest::LoadChat>(&d.request)) {
      load_chat_page(w, load->chat, load->cursor);
    } else {
      // Jumps and media lists have no operation in this build; the window asks again when it shows them.
      platform::log::debug(kTarget, "a deferred view request has no handler yet");
    }
  }
}

bool defer_view_request(Worker& w, DeferredViewRequest request) {
  if (w.initial_state_published) return false;
  for (const auto& queued : w.deferred_view_requests)
    if (queued.request == request.request) return true;
  w.deferred_view_requests.push_back(std::move(request));
  return true;
}

void start_chat_lock_recovery(Worker& w) {
  if (w.chat_lock_known || w.chat_lock_in_flight || Clock::now() < w.chat_lock_next_attempt) return;
  if (w.link_state.kind != LinkState::Kind::Connected || !w.client) return;
  if (!w.initial_state_published && !w.chat_lock_deadline) w.chat_lock_deadline = Clock::now() + kChatLockWait;
  w.chat_lock_in_flight = true;
  if (!w.initial_state_published) report(w, WorkerReport{WorkerReport::HistoryStatus{true}});
  std::vector<orvalis::persistence::WAPatchName> names{orvalis::persistence::WAPatchName::RegularLow};
  if (w.chat_lock_full_replay) names.push_back(orvalis::persistence::WAPatchName::RegularHigh);
  w.runtime->spawn_detached(chat_lock_recovery_task(w.client, w.events, w.reset_generation, std::move(names)));
}

void finish_chat_lock_recovery(Worker& w, ChatLockOutcome outcome) {
  if (outcome.generation != w.reset_generation) return;
  w.chat_lock_in_flight = false;
  if (outcome.regular_low) {
    bool ready = true;
    if (outcome.complete) ready = w.archive.set_meta("chat_privacy_ready_v1", "complete").has_value();
    if (ready) {
      w.chat_lock_known = true;
      w.chat_lock_full_replay = false;
      w.chat_lock_deadline.reset();
      publish_initial_state(w);
      return;
    }
  }
  if (w.chat_lock_attempts != std::numeric_limits<std::uint32_t>::max()) ++w.chat_lock_attempts;
  const std::uint32_t n = w.chat_lock_attempts - 1;
  const auto delay = n < 5 ? std::chrono::seconds(30 << n) : std::chrono::seconds(900);
  w.chat_lock_next_attempt = Clock::now() + delay;
  platform::log::warn(kTarget, "chat lock state recovery failed (attempt {}); retrying later", w.chat_lock_attempts);
  w.chat_lock_deadline.reset();
  if (w.initial_state_published) return;
  publish_initial_state(w);
  show_chat_lock_toast(w);
}

void check_chat_lock_deadline(Worker& w) {
  if (!w.chat_lock_deadline || Clock::now() < *w.chat_lock_deadline) return;
  w.chat_lock_deadline.reset();
  if (w.initial_state_published) return;
  publish_initial_state(w);
  show_chat_lock_toast(w);
}

void report_message(Worker& w, std::string_view chat, std::string_view id) {
  auto m = w.archive.message(chat, id);
  if (!m || !*m) return;
  prepare_message_for_view(w, **m);
  report(w, WorkerReport{WorkerReport::MessageUpdated{std::move(**m)}});
}

std::int64_t unix_now() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

}  // namespace velmora::backend::worker
