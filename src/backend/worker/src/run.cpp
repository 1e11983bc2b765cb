// The whole life of one account's worker: the archive opening (and the wait after a failure), the start
// flags, the client start, the main loop with its batches and its tick, and the orderly end.
#include <platform/log/log.h>

#include <map>
#include <random>

#include "orvalis/client/client.h"
#include "orvalis/connection/connection_activity.h"
#include "worker/internal/media_files.h"
#include "worker/internal/worker.h"
#include "zadazi/runtime/blocking.h"
#include "zadazi/runtime/timeout.h"

namespace velmora::backend::worker {

namespace rt = zadazi::runtime;
using C = WorkerCommand;

namespace {

constexpr auto kTick = std::chrono::seconds(5);
constexpr std::size_t kBatchEvents = 500;
constexpr auto kBatchTime = std::chrono::milliseconds(250);
constexpr auto kLinkQuiet = std::chrono::seconds(120);
constexpr auto kSleepGap = std::chrono::seconds(30);
constexpr auto kChatLockWait = std::chrono::seconds(10);

using Opened = std::expected<archive::Archive, std::string>;

rt::Task<Opened> open_archive(rt::Runtime& runtime, std::filesystem::path path, bool basic_key_store) {
  // Named, not a temporary of the co_await: g++ 12 would destroy its captures twice.
  auto job = [path = std::move(path), basic_key_store]() -> Opened {
    auto store = archive::make_key_store(
        basic_key_store ? archive::KeyStorage::BasicFile : archive::KeyStorage::SecretService, path);
    auto a = archive::Archive::open(path, *store);
    if (!a) return std::unexpected(a.error().message());
    return std::move(*a);
  };
  auto opened = co_await rt::run_blocking(runtime, std::move(job));
  if (!opened) co_return std::unexpected(std::string("Archive unlock worker failed"));
  co_return std::move(*opened);
}

// Sets the unreadable archive aside under "archive-unreadable-<local time>.db"; the new path.
std::expected<std::filesystem::path, std::string> set_aside_archive(const std::filesystem::path& folder) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const auto from = folder / "archive.db";
  const auto to = folder / ("archive-unreadable-" + std::string(stamp) + ".db");
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec) return std::unexpected(ec.message());
  for (const char* side : {"-wal", "-shm"}) {
    std::filesystem::rename(folder / (std::string("archive.db") + side), folder / (to.filename().string() + side), ec);
  }
  return to;
}

bool meta_complete(archive::Archive& a, std::string_view key) {
  auto v = a.meta(key);
  return v && *v && **v == "complete";
}

bool archive_holds_chats(archive::Archive& a) {
  auto chats = a.chats();
  return chats && !chats->empty();
}

// The flags of step 5 of the start.
void read_start_flags(Worker& w) {
  auto& a = w.archive;
  const bool has_chats = archive_holds_chats(a);
  if (meta_complete(a, "chat_privacy_ready_v1")) {
    w.initial_state_published = w.chat_lock_known = true;
  } else {
    w.chat_lock_full_replay = has_chats;
    w.chat_lock_deadline = Clock::now() + kChatLockWait;
  }
  if (meta_complete(a, "favorite_stickers_recovered_v1") && meta_complete(a, "unarchive_setting_recovered_v1")) {
    w.chat_settings_replay_done = true;
  } else if (!has_chats) {
    bool ok = true;
    for (const char* key : {"favorite_stickers_recovered_v1", "unarchive_setting_recovered_v1"}) {
      if (auto set = a.set_meta(key, "complete"); !set) {
        platform::log::warn(kTarget, "could not record the chat settings replay: {}", set.error().message());
        ok = false;
      }
    }
    w.chat_settings_replay_done = ok;
  }
  if (auto v = a.meta("unarchive_chats"); !v) {
    platform::log::warn(kTarget, "could not read the phone's Keep chats archived: {}", v.error().message());
    w.unarchive_setting_stale = true;
  } else if (*v) {
    w.unarchive_chats = **v == "1";
  }
  if (auto v = a.meta("link_previews_disabled"); !v) {
    platform::log::warn("velmora::backend::worker::link_preview_setting",
                        "could not read the phone's link preview setting: {}", v.error().message());
  } else if (*v) {
    w.link_previews_disabled = **v == "1";
    w.link_preview_setting_missing = false;
  }
  for (auto [key, flag] : {std::pair{"contact_first_names_recovered_v1", &w.contact_names_recovered},
                           std::pair{"stars_recovered_v1", &w.stars_recovered}}) {
    if (meta_complete(a, key)) {
      *flag = true;
    } else if (!has_chats) {
      *flag = a.set_meta(key, "complete").has_value();
    }
  }
}


// Messages that reached a broadcast list's chat belong to their senders' direct chats; a list the account
// sent to itself stays. Runs at every start, so that copies filed under a list before are moved too.
void move_broadcast_list_chats(Worker& w) {
  auto senders = w.archive.broadcast_chat_senders();
  if (!senders) {
    platform::log::warn(kTarget, "could not read broadcast-list chats: {}", senders.error().message());
    return;
  }
  std::map<std::string, std::vector<archive::BroadcastMove>> by_list;
  for (auto& [list, sender] : *senders) {
    std::string chat = chat_key_for_text(w, sender);
    std::string name = chat_title(w, chat, std::nullopt);
    by_list[list].push_back({std::move(sender), std::move(chat), std::move(name)});
  }
  bool moved_any = false;
  for (const auto& [list, moves] : by_list) {
    auto moved = w.archive.split_broadcast_chat(list, moves);
    if (!moved) {
      platform::log::warn(kTarget, "could not move a broadcast-list chat: {}", moved.error().message());
    } else if (moved->first > 0) {
      moved_any = true;
    }
  }
  if (moved_any) report_chat_list(w);
}

// The account's identity, contacts and address mappings as the archive keeps them, and the chat list.
void load_identity_and_contacts(Worker& w) {
  if (auto v = w.archive.meta("me_pn"); v && *v) w.me_pn = **v;
  if (auto v = w.archive.meta("me_lid"); v && *v) w.me_lid = **v;
  if (auto v = w.archive.meta("me_name"); v && *v) w.me_name = **v;
  if (auto v = w.archive.meta("me_about"); v && *v && !(*v)->empty()) w.me_about = **v;
  if (auto contacts = w.archive.contacts()) {
    for (auto& c : *contacts) w.contacts[c.id] = std::move(c);
  }
  if (auto mappings = w.archive.lid_mappings()) {
    for (auto& [lid, pn] : *mappings) w.lid_to_pn[lid] = pn;
  }
  report(w, WorkerReport{WorkerReport::OwnProfile{w.me_pn, w.me_name, w.me_about, own_chat_key(w)}});
  report_chat_list(w);
}

void watch_link(Worker& w) {
  bool connected = false;
  std::uint64_t frames = 0;
  bool socket = false;
  if (w.client && w.link_state.kind == LinkState::Kind::Connected) {
    connected = true;
    frames = w.client->activity().frames_received();
    socket = w.client->noise_socket().has_value();
  }
  const auto now = Clock::now();
  const auto wall = std::chrono::system_clock::now();
  std::chrono::seconds slept{0};
  if (w.link_watch.last_sample && w.link_watch.last_wall) {
    const auto mono = now - *w.link_watch.last_sample;
    const auto walled = wall - *w.link_watch.last_wall;
    if (walled > mono) slept = std::chrono::duration_cast<std::chrono::seconds>(walled - mono);
  }
  w.link_watch.last_sample = now;
  w.link_watch.last_wall = wall;
  auto restart_quiet = [&] {
    w.link_watch.quiet_since = now;
    w.link_watch.last_receive_count = frames;
  };
  auto reconnect = [&] {
    set_link_state(w, LinkState::of(LinkState::Kind::Connecting));
    w.runtime->spawn_detached(
        [](std::shared_ptr<orvalis::client::Client> c) -> rt::Task<void> { co_await c->reconnect(); }(w.client));
  };
  if (!connected) {
    w.link_watch.quiet_since.reset();
    return;
  }
  if (!socket) {
    restart_quiet();
    platform::log::warn(kTarget, "link: socket disconnected while reported connected, reconnecting");
    reconnect();
    return;
  }
  if (w.link_watch.sleep_check && slept >= kSleepGap) {
    restart_quiet();
    platform::log::info(kTarget, "link: resumed after {} s asleep, reconnecting", slept.count());
    reconnect();
    return;
  }
  if (!w.link_watch.quiet_since || frames != w.link_watch.last_receive_count) {
    restart_quiet();
    return;
  }
  const auto quiet = now - *w.link_watch.quiet_since;
  if (quiet >= kLinkQuiet) {
    restart_quiet();
    platform::log::warn(kTarget, "link: nothing received for {} s, reconnecting",
                        std::chrono::duration_cast<std::chrono::seconds>(quiet).count());
    reconnect();
  }
}

rt::Task<void> tick(Worker& w) {
  watch_link(w);
  check_chat_lock_deadline(w);
  // A wipe that could not clear the archive is tried again until it can.
  if (w.wipe_pending) co_await retry_wipe(w);
}

// Handles the search burst; true when a Stop was seen.
rt::Task<bool> search_burst(Worker& w, CommandInbox::Receiver& commands, C first) {
  std::optional<std::string> query = std::get<C::SearchMessages>(first.payload).query;
  bool unlinked = false;
  bool stop = false;
  while (!stop) {
    std::vector<C> kept;
    while (auto next = commands.try_receive()) {
      if (auto* s = std::get_if<C::SearchMessages>(&next->payload)) {
        if (!unlinked) query = std::move(s->query);
        continue;
      }
      if (next->is<C::UnlinkRemovedAccount>()) {
        unlinked = true;
        query.reset();
      }
      if (next->is<C::Stop>()) {
        stop = true;
        break;
      }
      kept.push_back(std::move(*next));
    }
    if (kept.empty()) break;
    for (auto& c : kept) co_await handle_command(w, std::move(c));
  }
  if (stop) co_return true;
  if (query) {
    // Named, not a temporary of the co_await (g++ 12 destroys those twice).
    C search{C::SearchMessages{std::move(*query)}};
    co_await handle_command(w, std::move(search));
  }
  co_return false;
}

rt::Task<void> event_batch(Worker& w, EventInbox::Receiver& events, WorkerEvent first) {
  const bool opened = open_outer_batch(w);
  co_await handle_worker_event(w, std::move(first));
  const auto started = Clock::now();
  std::size_t count = 1;
  while (count < kBatchEvents && Clock::now() - started < kBatchTime) {
    auto next = events.try_receive();
    if (!next) break;
    ++count;
    co_await handle_worker_event(w, std::move(*next));
  }
  (void)commit_outer_batch(w, opened);
}

// The loop; returns when Stop arrives or the command channel closes.
rt::Task<void> main_loop(Worker& w, CommandInbox::Receiver& commands, EventInbox::Receiver& events) {
  std::minstd_rand random(static_cast<std::uint32_t>(Clock::now().time_since_epoch().count()));
  auto next_tick = Clock::now();
  for (;;) {
    auto listener = commands.listen();
    bool handled = false;
    const bool commands_first = (random() & 1) != 0;
    for (int turn = 0; turn < 2 && !handled; ++turn) {
      if ((turn == 0) == commands_first) {
        if (auto c = commands.try_receive()) {
          handled = true;
          if (c->is<C::Stop>()) co_return;
          if (c->is<C::SearchMessages>()) {
            if (co_await search_burst(w, commands, std::move(*c))) co_return;
          } else {
            co_await handle_command(w, std::move(*c));
          }
        } else if (commands.ended()) {
          co_return;
        }
      } else if (auto e = events.try_receive()) {
        handled = true;
        co_await event_batch(w, events, std::move(*e));
      }
    }
    if (handled) continue;
    const auto now = Clock::now();
    if (w.settle_deadline && now >= *w.settle_deadline) {
      w.settle_deadline.reset();
      if (w.history_loading) {
        w.history_loading = false;
        report(w, WorkerReport{WorkerReport::HistoryStatus{false}});
      }
      report_chat_list(w);
      continue;
    }
    if (now >= next_tick) {
      next_tick += kTick;
      co_await tick(w);
      continue;
    }
    auto until = next_tick;
    if (w.settle_deadline && *w.settle_deadline < until) until = *w.settle_deadline;
    (void)co_await rt::runtime_timeout(*w.runtime, until - now, listener.wait());
  }
}

}  // namespace

rt::Task<void> run_worker(RunArgs args) {
  const auto path = args.args.archive_folder / "archive.db";
  std::optional<archive::Archive> opened;
  for (;;) {
    auto attempt = co_await open_archive(*args.runtime, path, args.args.basic_key_store);
    if (attempt) {
      opened.emplace(std::move(*attempt));
      break;
    }
    platform::log::error(kTarget, "could not unlock the message archive: {}", attempt.error());
    args.reports->push(WorkerReport{WorkerReport::LinkState{LinkState::of(LinkState::Kind::Failed, attempt.error())}});
    if (args.args.wake) args.args.wake();
    // The failed wait: only these three commands count; the rest are dropped.
    bool retry = false;
    while (!retry) {
      auto listener = args.commands.listen();
      auto c = args.commands.try_receive();
      if (!c) {
        if (args.commands.ended()) co_return;
        co_await listener.wait();
        continue;
      }
      if (c->is<C::Stop>()) co_return;
      if (c->is<C::ReconnectNow>()) retry = true;
      if (c->is<C::StartOverWithNewArchive>()) {
        auto aside = set_aside_archive(args.args.archive_folder);
        if (aside) {
          platform::log::warn(kTarget, "set aside an unreadable archive as {}", aside->string());
          retry = true;
        } else {
          args.reports->push(WorkerReport{WorkerReport::LinkState{
              LinkState::of(LinkState::Kind::Failed, "Could not set the old archive aside: " + aside.error())}});
          if (args.args.wake) args.args.wake();
        }
      }
    }
  }

  auto [event_sender, event_receiver] = EventInbox::make(args.commands.doorbell());
  Worker w(std::move(*opened));
  w.reports = args.reports;
  w.wake = args.args.wake;
  w.commands = args.command_sender;
  w.events = event_sender;
  w.runtime = args.runtime;
  w.archive_folder = args.args.archive_folder;
  w.attachments_folder = args.args.attachments_folder;
  w.args = std::move(args.args);
  w.event_receiver = &event_receiver;
  read_start_flags(w);
  if (wipe_was_interrupted(w)) {
    // A wipe that did not finish before the last exit: the old account's data never shows again.
    w.wipe_pending = true;
    co_await retry_wipe(w);
  } else {
    load_identity_and_contacts(w);
    move_broadcast_list_chats(w);
    // Downloads are not running yet: what an interrupted one left behind goes.
    for (const auto& folder :
         {w.attachments_folder / "media", w.attachments_folder / "stickers", w.archive_folder / "stickers"}) {
      remove_incomplete_attachments(folder);
    }
    co_await start_connection(w);
  }

  co_await main_loop(w, args.commands, event_receiver);

  co_await stop_connection(w);
}

}  // namespace velmora::backend::worker
