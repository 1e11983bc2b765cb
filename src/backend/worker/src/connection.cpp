// The account's protocol client: its store, its start with the inbound filing hook and the event
// forwarder, its bounded stop, and the account wipe.
#include <platform/log/log.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

#include "orvalis/client/client.h"
#include "orvalis/client/client_builder.h"
#include "orvalis/client/run_loop.h"
#include "orvalis/core/event_bus.h"
#include "orvalis/persistence/persistence_manager.h"
#include "orvalis/receive/commit_summary.h"
#include "orvalis/receive/receive_path.h"
#include "orvalis/send/send_entry.h"
#include "orvalis/sqlite_storage/sqlite_store.h"
#include "worker/internal/worker.h"
#include "zadazi/runtime/blocking.h"
#include "zadazi/runtime/timeout.h"

namespace velmora::backend::worker {

namespace rt = zadazi::runtime;
namespace oc = orvalis::client;

namespace {

constexpr auto kStopLimit = std::chrono::seconds(5);
constexpr std::string_view kWipeNotice =
    "Velmora could not remove the old account's messages from this computer. It will keep trying before "
    "linking a phone again.";

// The archive tables the wipe empties, in this order.
constexpr const char* kClearArchive =
    "DELETE FROM poll_history; DELETE FROM poll_votes; DELETE FROM polls; DELETE FROM group_receipts; "
    "DELETE FROM messages; DELETE FROM stars; DELETE FROM motion_clips; DELETE FROM chats; "
    "DELETE FROM chat_removals; DELETE FROM message_removals; DELETE FROM pending_message_removals; "
    "DELETE FROM contacts; DELETE FROM meta; DELETE FROM lids; DELETE FROM drafts; DELETE FROM local_chat_labels; "
    "DELETE FROM local_labels; DELETE FROM removed_recent_stickers; DELETE FROM favorite_stickers; "
    "DELETE FROM favorites; DELETE FROM favorite_changes;";

// Marks a wipe that has begun and not finished, so that a restart finishes it before the archive is used.
std::filesystem::path wipe_marker(const Worker& w) { return w.archive_folder / "archive.db.wipe-pending"; }

std::string device_name() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "Velmora";
  return "Velmora (" + std::string(host) + ")";
}

class Forwarder final : public oc::EventHandler {
 public:
  Forwarder(EventInbox::Sender events, std::uint64_t generation, std::uint64_t generation_b)
      : events_(std::move(events)), generation_(generation), generation_b_(generation_b) {}
  void handle_event(const std::shared_ptr<const oc::ClientEvent>& event) override {
    WorkerEvent item;
    if (event->type == oc::EventType::DeleteMessageForMeUpdate) {
      item.kind = WorkerEvent::Kind::DeleteForMe;
      item.generation = generation_b_;
    } else {
      item.kind = WorkerEvent::Kind::Client;
      item.generation = generation_;
    }
    item.event = event;
    (void)events_.send(std::move(item));
  }

 private:
  EventInbox::Sender events_;
  std::uint64_t generation_;
  std::uint64_t generation_b_;
};

// What keeps a started client's parts alive: its receive path and its event subscription.
struct ClientParts {
  std::shared_ptr<orvalis::receive::ReceivePath> receive_path;
  oc::SubscriptionHandle subscription;
  ~ClientParts() { subscription.unsubscribe(); }
};

rt::Task<void> run_client(std::shared_ptr<oc::Client> client, std::shared_ptr<std::atomic<bool>> finished,
                          std::shared_ptr<rt::Event> ended) {
  (void)co_await client->run();
  finished->store(true);
  ended->notify_all();
}

rt::Task<void> wait_run_end(std::shared_ptr<std::atomic<bool>> finished, std::shared_ptr<rt::Event> ended) {
  while (!finished->load()) {
    auto listener = ended->listen();
    if (finished->load()) break;
    co_await listener.wait();
  }
}

rt::Task<void> disconnect_and_wait(std::shared_ptr<oc::Client> client, std::shared_ptr<std::atomic<bool>> finished,
                                   std::shared_ptr<rt::Event> ended) {
  (void)co_await client->disconnect();
  co_await wait_run_end(std::move(finished), std::move(ended));
}

}  // namespace

void HookReply::answer(HookResult result) {
  std::lock_guard lock(mutex_);
  if (!tx_) return;
  (void)tx_->send(std::move(result));
  tx_.reset();
}

rt::Task<HookResult> InboundFiling::commit(std::shared_ptr<oc::Client> client,
                                           std::shared_ptr<const std::vector<oc::CommitSummary>> summaries) {
  (void)client;
  auto [tx, rx] = rt::make_oneshot<HookResult>();
  auto reply = std::make_shared<HookReply>(std::move(tx));
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return std::unexpected(std::string("the account's worker is not taking messages"));
    std::erase_if(outstanding_, [](const auto& weak) { return weak.expired(); });
    outstanding_.push_back(reply);
  }
  WorkerEvent item;
  item.kind = WorkerEvent::Kind::InboundCommit;
  item.generation = generation_;
  item.inbound = std::make_shared<InboundBatch>(InboundBatch{std::move(summaries), reply});
  if (!events_.send(std::move(item))) co_return std::unexpected(std::string("the account's worker has ended"));
  reply.reset();
  auto answer = co_await rx.receive();
  if (!answer) co_return std::unexpected(std::string("the account's worker ended before filing the messages"));
  co_return std::move(*answer);
}

void InboundFiling::close() {
  std::vector<std::shared_ptr<HookReply>> waiting;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& weak : outstanding_)
      if (auto reply = weak.lock()) waiting.push_back(std::move(reply));
    outstanding_.clear();
  }
  for (auto& reply : waiting) reply->answer(std::unexpected(std::string("the client was stopped")));
}

rt::Task<void> start_connection(Worker& w) {
  if (w.wipe_pending) {
    // The old account's data is still in the archive: no new phone may be linked onto it.
    set_link_state(w, LinkState::of(LinkState::Kind::Failed, std::string(kWipeNotice)));
    co_return;
  }
  const auto path = w.archive_folder / "session.db";
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (!w.args.client_setup) {
    set_link_state(w, LinkState::of(LinkState::Kind::Failed, "Could not start WhatsApp: no connection is configured"));
    co_return;
  }
  orvalis::sqlite_storage::SqliteStoreConfig config;
  auto key = w.args.client_setup->store_key();
  if (!key) {
    platform::log::warn(kTarget, "{}", key.error());
    set_link_state(w, LinkState::of(LinkState::Kind::Failed, "Could not start WhatsApp: " + key.error()));
    co_return;
  }
  if (*key) config.key.emplace(**key);
  auto store = co_await orvalis::sqlite_storage::SqliteStore::open(w.runtime, path.string(), std::move(config));
  if (!store || !*store) {
    const std::string why = store ? std::string("no store") : store.error().message();
    set_link_state(w, LinkState::of(LinkState::Kind::Failed, "Could not open the device store: " + why));
    co_return;
  }
  orvalis::persistence::OpenOptions open_options;
  open_options.props_override.emplace();
  open_options.props_override->os = device_name();
  auto manager = co_await orvalis::persistence::PersistenceManager::open(*store, *w.runtime, std::move(open_options));
  if (!manager || !*manager) {
    const std::string why = manager ? std::string("no device record") : manager.error().message();
    set_link_state(w, LinkState::of(LinkState::Kind::Failed, "Could not open the device store: " + why));
    co_return;
  }
  auto hook = std::make_shared<InboundFiling>(w.events, w.client_generation);
  oc::ClientBuilder builder;
  // The device registry keeps device lists, the LID mapping and identities in the account's store: sends
  // need it.
  builder.runtime(w.runtime).persistence_manager(*manager).device_registry(true);
  if (auto refused = w.args.client_setup->configure(builder, w.runtime)) {
    set_link_state(w, LinkState::of(LinkState::Kind::Failed, "Could not start WhatsApp: " + *refused));
    co_return;
  }
  builder.durability_hooks(oc::ClientDurabilityConfig{hook, nullptr});
  // The builder waits for its journal probe on the runtime: it is called from the blocking pool.
  auto build = [&builder] { return builder.build(); };
  auto built = co_await rt::run_blocking(*w.runtime, std::move(build));
  if (!built || !*built) {
    const std::string why = built ? built->error().message() : std::string("the builder did not answer");
    set_link_state(w, LinkState::of(LinkState::Kind::Failed, "Could not start WhatsApp: " + why));
    co_return;
  }
  auto client = **built;
  auto parts = std::make_shared<ClientParts>();
  parts->receive_path = orvalis::receive::install_receive_path(*client);
  install_history_sink(*parts->receive_path, client);
  orvalis::send::install_send_path(*client);
  parts->subscription = client->event_bus_ptr()->subscribe_handle(
      oc::EventMask::all(), std::make_shared<Forwarder>(w.events, w.client_generation, w.generation_b));
  w.client = client;
  w.inbound_hook = std::move(hook);
  w.client_keepalive = std::move(parts);
  w.client_run_finished = std::make_shared<std::atomic<bool>>(false);
  w.client_run_ended = std::make_shared<rt::Event>();
  w.runtime->spawn_detached(run_client(client, w.client_run_finished, w.client_run_ended));
  set_link_state(w, LinkState::of(LinkState::Kind::Connecting));
}

rt::Task<void> stop_connection(Worker& w) {
  ++w.blocklist_generation;
  auto client = std::move(w.client);
  w.client.reset();
  w.pending_sends.clear();
  if (!client) {
    if (w.inbound_hook) w.inbound_hook->close();
    w.inbound_hook.reset();
    w.client_keepalive.reset();
    co_return;
  }
  auto finished = std::move(w.client_run_finished);
  auto ended = std::move(w.client_run_ended);
  // The disconnect runs beside the worker, which goes on filing what the client still hands over: a batch
  // refused now would already have moved its Signal state on, and its redelivery would find nothing to file.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto in_time = std::make_shared<std::atomic<bool>>(false);
  w.runtime->spawn_detached([](rt::Runtime& runtime, std::shared_ptr<oc::Client> c,
                               std::shared_ptr<std::atomic<bool>> run_finished, std::shared_ptr<rt::Event> run_ended,
                               std::shared_ptr<std::atomic<bool>> done, std::shared_ptr<std::atomic<bool>> ok,
                               rt::Event doorbell) -> rt::Task<void> {
    auto r = co_await rt::runtime_timeout(runtime, kStopLimit, disconnect_and_wait(c, run_finished, run_ended));
    ok->store(r.has_value());
    done->store(true);
    doorbell.notify_all();
  }(*w.runtime, client, finished, ended, stopped, in_time, w.event_receiver->doorbell()));
  std::vector<WorkerEvent> later;
  while (!stopped->load()) {
    auto listener = w.event_receiver->listen();
    if (stopped->load()) break;
    bool took = false;
    while (auto item = w.event_receiver->try_receive()) {
      took = true;
      if (item->kind == WorkerEvent::Kind::InboundCommit && item->inbound) {
        co_await handle_worker_event(w, std::move(*item));
      } else {
        later.push_back(std::move(*item));
      }
    }
    if (!took) co_await listener.wait();
  }
  if (!in_time->load()) platform::log::warn(kTarget, "the WhatsApp connection did not stop in time");
  if (w.inbound_hook) w.inbound_hook->close();
  w.inbound_hook.reset();
  client->shutdown();
  w.client_keepalive.reset();
  // The old client's other events, in their order.
  for (auto& item : later) co_await handle_worker_event(w, std::move(item));
}

namespace {

// Steps of the wipe after the client has gone: the archive, then memory, files, reports and flags. False
// when the archive could not be cleared: nothing of a new account may be filed onto it then.
bool clear_account(Worker& w) {
  std::error_code ec;
  {
    // Written before the archive is touched: a crash half way finishes the wipe at the next start.
    std::ofstream marker(wipe_marker(w));
  }
  if (auto cleared = w.archive.connection().execute_batch(kClearArchive); !cleared) {
    platform::log::warn(kTarget, "could not clear the archive: {}", cleared.error().message());
    return false;
  }
  w.lid_to_pn.clear();
  w.contacts.clear();
  w.metadata_queue.clear();
  w.metadata_queued.clear();
  w.metadata_attempts.clear();
  w.metadata_failures.clear();
  w.pending_sends.clear();
  w.blocked.clear();
  w.open_chat.reset();
  ++w.client_generation;
  ++w.account_generation;
  w.media_send_chain.clear();
  w.me_pn.reset();
  w.me_lid.reset();
  w.me_name.reset();
  w.me_about.reset();
  w.qr_code.reset();
  w.pairing_code.reset();
  w.pairing_phone.reset();
  if (w.history_loading) {
    w.history_loading = false;
    report(w, WorkerReport{WorkerReport::HistoryStatus{false}});
  }
  for (const char* name : {"session.db", "session.db-wal", "session.db-shm", "session.db-journal"})
    std::filesystem::remove(w.archive_folder / name, ec);
  std::filesystem::remove_all(w.attachments_folder / "avatars", ec);
  std::filesystem::remove_all(w.attachments_folder / "media", ec);
  // The empty account goes to the window before the flags hold chat reports back again.
  w.initial_state_published = true;
  report(w, WorkerReport{WorkerReport::Chats{}});
  report_labels(w);
  report(w, WorkerReport{WorkerReport::Drafts{}});
  w.initial_state_published = false;
  w.chat_lock_known = false;
  w.chat_lock_full_replay = false;
  w.chat_lock_in_flight = false;
  w.chat_lock_toast_shown = false;
  w.chat_lock_attempts = 0;
  w.chat_lock_next_attempt = Clock::now();
  ++w.reset_generation;
  w.chat_lock_deadline.reset();
  w.presence_subscribed.clear();
  w.early_events = EarlyEventBuffer{};
  w.pending_edits.clear();
  w.unarchive_chats.reset();
  w.unarchive_setting_stale = false;
  w.link_previews_disabled = true;
  w.link_preview_setting_missing = true;
  report(w, WorkerReport{WorkerReport::AccountMeta{true}});
  w.deferred_view_requests.clear();
  std::filesystem::remove(wipe_marker(w), ec);
  w.wipe_pending = false;
  return true;
}

}  // namespace

rt::Task<void> wipe_account(Worker& w) {
  ++w.generation_b;
  // The wipe commits on its own: a clear rolled back with a batch would bring the old chats back.
  const bool was_batched = w.batch_open;
  if (was_batched) (void)commit_outer_batch(w, true);
  co_await stop_connection(w);
  const bool cleared = clear_account(w);
  if (was_batched) (void)open_outer_batch(w);
  if (!cleared) {
    // Reported as the failure it is, and tried again on the tick; no client runs meanwhile.
    w.wipe_pending = true;
    ++w.client_generation;
    report(w, WorkerReport{WorkerReport::Notice{std::string(kWipeNotice)}});
    set_link_state(w, LinkState::of(LinkState::Kind::Failed, std::string(kWipeNotice)));
    co_return;
  }
  set_link_state(w, LinkState::of(LinkState::Kind::LoggedOut));
  co_await start_connection(w);
}

rt::Task<void> retry_wipe(Worker& w) {
  if (!w.wipe_pending) co_return;
  if (!clear_account(w)) {
    if (w.link_state.kind != LinkState::Kind::Failed || w.link_state.reason != kWipeNotice)
      set_link_state(w, LinkState::of(LinkState::Kind::Failed, std::string(kWipeNotice)));
    co_return;
  }
  set_link_state(w, LinkState::of(LinkState::Kind::LoggedOut));
  co_await start_connection(w);
}

bool wipe_was_interrupted(const Worker& w) {
  std::error_code ec;
  return std::filesystem::exists(wipe_marker(w), ec);
}

}  // namespace velmora::backend::worker
