// The window's handle on a backend: the stopped filter, the start gate, reports in order, the bounded exit.
#include "velmora/backend/backend_handle.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "velmora/archive/archive.h"
#include "velmora_test/temp_dir.h"

namespace velmora::backend {
namespace {

using namespace std::chrono_literals;

StartArgs args_in(const velmora_test::TempDir& dir) {
  StartArgs a;
  a.account_id = "1";
  a.archive_folder = dir / "account";
  a.attachments_folder = dir / "files";
  a.basic_key_store = true;
  a.blocking_threads = 2;
  return a;
}

TEST(CommandInbox, StoppedKeepsOnlyStopAndAClosedInboxDropsQuietly) {
  auto [tx, rx] = CommandInbox::make();
  (void)tx.send(WorkerCommand{WorkerCommand::SaveDraft{"a", "x"}});
  (void)tx.send(WorkerCommand{WorkerCommand::Stop{}});
  auto first = rx.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind(), WorkerCommand::Kind::SaveDraft);
  EXPECT_EQ(rx.try_receive()->kind(), WorkerCommand::Kind::Stop);
  EXPECT_FALSE(rx.try_receive());
  EXPECT_FALSE(rx.ended()) << "a sender is left";
  rx.close();
  EXPECT_FALSE(tx.send(WorkerCommand{WorkerCommand::Stop{}})) << "the receiver has gone";
}

TEST(CommandInbox, TheStreamEndsWhenTheLastSenderGoesAfterEverythingQueuedIsTaken) {
  auto [tx, rx] = CommandInbox::make();
  auto copy = tx;
  (void)copy.send(WorkerCommand{WorkerCommand::ReconnectNow{}});
  { auto gone = std::move(tx); }
  { auto gone = std::move(copy); }
  EXPECT_FALSE(rx.ended());
  EXPECT_TRUE(rx.try_receive());
  EXPECT_TRUE(rx.ended());
}

// A handle connected to a stand-in worker: the same channels, commands in order, reports taken whole.
TEST(ConnectedHandle, CommandsArriveInOrderReportsAreTakenWholeAndStoppedKeepsOnlyStop) {
  auto [handle, worker] = BackendHandle::connect();
  int woken = 0;
  worker.wake = [&] { ++woken; };
  handle.send(WorkerCommand{WorkerCommand::SendPresence{true}});
  handle.send(WorkerCommand{WorkerCommand::SaveDraft{"a@s.whatsapp.net", "hi"}});
  auto commands = worker.take_commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_TRUE(std::get<WorkerCommand::SendPresence>(commands[0].payload).available);
  EXPECT_EQ(std::get<WorkerCommand::SaveDraft>(commands[1].payload).text, "hi");
  EXPECT_TRUE(worker.take_commands().empty());

  EXPECT_TRUE(handle.take_reports().empty());
  worker.report(WorkerReport{WorkerReport::ChatDeleted{"x"}});
  worker.report(WorkerReport{WorkerReport::Notice{"n"}});
  EXPECT_EQ(woken, 2);
  auto reports = handle.take_reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].kind(), WorkerReport::Kind::ChatDeleted);
  EXPECT_EQ(reports[1].kind(), WorkerReport::Kind::Notice);
  EXPECT_TRUE(handle.take_reports().empty());

  handle.stopped = true;
  handle.send(WorkerCommand{WorkerCommand::SendPresence{true}});
  handle.send(WorkerCommand{WorkerCommand::Stop{}});
  commands = worker.take_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_TRUE(commands[0].is<WorkerCommand::Stop>());
}

TEST(WorkerCommandKinds, NumbersAreTheCommandsIdentity) {
  EXPECT_EQ(static_cast<int>(WorkerCommand{WorkerCommand::Stop{}}.kind()), 171);
  EXPECT_EQ(static_cast<int>(WorkerCommand{WorkerCommand::SendText{}}.kind()), 11);
  EXPECT_EQ(static_cast<int>(WorkerCommand{WorkerCommand::MarkChatRead{}}.kind()), 25);
  EXPECT_EQ(static_cast<int>(WorkerCommand{WorkerCommand::StartOverWithNewArchive{}}.kind()), 169);
  EXPECT_EQ(static_cast<int>(WorkerCommand{WorkerCommand::SendOutcome{}}.kind()), 172);
  EXPECT_EQ(static_cast<int>(WorkerCommand{WorkerCommand::SetExportsAllowed{}}.kind()), 18);
  EXPECT_EQ(static_cast<int>(WorkerCommand{WorkerCommand::SetPrefetchState{}}.kind()), 34);
  EXPECT_EQ(static_cast<int>(WorkerCommand{WorkerCommand::ProcessPicture{}}.kind()), 134);
  EXPECT_EQ(static_cast<int>(WorkerCommand{WorkerCommand::SendMadeSticker{}}.kind()), 133);
  EXPECT_EQ(static_cast<int>(WorkerCommand{WorkerCommand::CheckForUpdate{}}.kind()), 202);
  EXPECT_EQ(WorkerCommand{WorkerCommand::Unbuilt{WorkerCommand::Kind::InstallUpdate}}.kind(),
            WorkerCommand::Kind::InstallUpdate);
  EXPECT_EQ(static_cast<int>(WorkerReport{WorkerReport::Notice{"x"}}.kind()), 90);
  EXPECT_EQ(static_cast<int>(WorkerReport{WorkerReport::LinkState{}}.kind()), 8);
  EXPECT_TRUE(WorkerReport{WorkerReport::Chats{}}.about_chats());
  EXPECT_FALSE(WorkerReport{WorkerReport::Notice{}}.about_chats());
}

TEST(BackendHandle, AGateDroppedUnfiredEndsTheBackendWithoutOpeningTheArchive) {
  velmora_test::TempDir dir;
  auto handle = start(args_in(dir));
  handle.send(WorkerCommand{WorkerCommand::SaveDraft{"a", "b"}});
  handle.shut_down();
  EXPECT_FALSE(std::filesystem::exists(dir / "account" / "archive.db"));
  EXPECT_TRUE(handle.take_reports().empty());
  EXPECT_TRUE(wait_for_shutdown(handle, std::chrono::steady_clock::now())) << "already joined";
}

TEST(BackendHandle, WhileStoppedOnlyStopGetsThroughAndTheWorkerEndsInTime) {
  velmora_test::TempDir dir;
  auto handle = start(args_in(dir));
  handle.stopped = true;
  handle.fire_start_gate();
  // Without a client setup the worker reports the failed start after opening the archive.
  for (int i = 0; i < 3; ++i) handle.send(WorkerCommand{WorkerCommand::SaveDraft{"a", "b"}});
  handle.send(WorkerCommand{WorkerCommand::Stop{}});
  EXPECT_TRUE(wait_for_shutdown(handle, std::chrono::steady_clock::now() + 30s));
  EXPECT_TRUE(wait_for_shutdown(handle, std::chrono::steady_clock::now())) << "a second call returns at once";
  const auto reports = handle.take_reports();
  ASSERT_FALSE(reports.empty());
  bool failed = false;
  for (const auto& r : reports)
    if (const auto* l = std::get_if<WorkerReport::LinkState>(&r.payload))
      failed = failed || l->state.kind == LinkState::Kind::Failed;
  EXPECT_TRUE(failed);
  handle.send(WorkerCommand{WorkerCommand::ReconnectNow{}});  // after the end: dropped without error
}

TEST(BackendHandle, AssigningOverARunningWorkerStopsItAndKeepsTheNewOne) {
  velmora_test::TempDir first_dir;
  velmora_test::TempDir second_dir;
  // The first worker waits at its gate: assigning over it must let it go, not wait for it.
  auto handle = start(args_in(first_dir));
  handle = start(args_in(second_dir));
  handle.fire_start_gate();
  handle.send(WorkerCommand{WorkerCommand::Stop{}});
  EXPECT_TRUE(wait_for_shutdown(handle, std::chrono::steady_clock::now() + 30s));
  // The new worker ran: it opened its own archive and reported its failed start.
  EXPECT_TRUE(std::filesystem::exists(second_dir / "account" / "archive.db"));
  EXPECT_FALSE(handle.take_reports().empty());
  EXPECT_FALSE(std::filesystem::exists(first_dir / "account" / "archive.db"));
}

}  // namespace
}  // namespace velmora::backend

namespace velmora::backend {
namespace {

// Waits (bounded) for a report that `match` accepts, collecting every report into `seen`.
struct Collector {
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t wakes = 0;
  std::vector<WorkerReport> seen;
  std::function<void()> waker() {
    return [this] {
      std::lock_guard lock(mutex);
      ++wakes;
      cv.notify_all();
    };
  }
  bool wait(BackendHandle& h, const std::function<bool(const WorkerReport&)>& match, std::size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      std::uint64_t w;
      {
        std::lock_guard lock(mutex);
        w = wakes;
      }
      for (auto& r : h.take_reports()) seen.push_back(std::move(r));
      for (std::size_t i = from; i < seen.size(); ++i)
        if (match(seen[i])) return true;
      std::unique_lock lock(mutex);
      if (!cv.wait_until(lock, deadline, [&] { return wakes != w; })) return false;
    }
  }
};

bool failed_with(const WorkerReport& r, std::string_view prefix) {
  const auto* l = std::get_if<WorkerReport::LinkState>(&r.payload);
  return l && l->state.kind == LinkState::Kind::Failed && l->state.reason.starts_with(prefix);
}

TEST(BackendWorker, AnUnreadableArchiveWaitsUntilTheUserStartsOverAndIsKeptAside) {
  velmora_test::TempDir dir;
  std::filesystem::create_directories(dir / "account");
  { std::ofstream(dir / "account" / "archive.db") << std::string(8192, 'x'); }
  Collector c;
  auto args = args_in(dir);
  args.wake = c.waker();
  auto handle = start(std::move(args));
  // Queued while the archive opens: dropped by the failed wait, as anything but the three commands.
  handle.send(WorkerCommand{WorkerCommand::SearchMessages{"x"}});
  handle.fire_start_gate();
  ASSERT_TRUE(c.wait(handle, [](const WorkerReport& r) {
    const auto* l = std::get_if<WorkerReport::LinkState>(&r.payload);
    return l && l->state.kind == LinkState::Kind::Failed;
  }));
  handle.send(WorkerCommand{WorkerCommand::StartOverWithNewArchive{}});
  // A fresh archive opened: the worker goes on to its (unconfigured) client start.
  ASSERT_TRUE(c.wait(handle, [](const WorkerReport& r) { return failed_with(r, "Could not start WhatsApp"); }));
  handle.shut_down();
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(dir / "account"))
    kept = kept || e.path().filename().string().starts_with("archive-unreadable-");
  EXPECT_TRUE(kept);
  for (const auto& r : c.seen) EXPECT_NE(r.kind(), WorkerReport::Kind::SearchResults);
}

archive::Result<archive::Archive> account_archive(const velmora_test::TempDir& dir) {
  std::filesystem::create_directories(dir / "account");
  const auto path = dir / "account" / "archive.db";
  auto store = archive::make_key_store(archive::KeyStorage::BasicFile, path);
  return archive::Archive::open(path, *store);
}

// The phone's chat-lock state known, so that reports about chats flow from the start.
void state_known(const velmora_test::TempDir& dir) {
  auto a = account_archive(dir);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->set_meta("chat_privacy_ready_v1", "complete"));
}

std::vector<std::pair<std::string, std::string>> drafts_in(const velmora_test::TempDir& dir) {
  auto a = account_archive(dir);
  if (!a) return {};
  auto d = a->drafts();
  return d ? *d : std::vector<std::pair<std::string, std::string>>{};
}

// A backend over the folder whose reports the collector sees, not yet begun.
BackendHandle started(const velmora_test::TempDir& dir, Collector& c) {
  auto args = args_in(dir);
  args.wake = c.waker();
  return start(std::move(args));
}

TEST(BackendWorker, OfSearchesQueuedTogetherOnlyTheLastRunsAfterTheOtherCommands) {
  velmora_test::TempDir dir;
  state_known(dir);
  Collector c;
  auto handle = started(dir, c);
  // Queued before the worker begins: taken as one burst.
  handle.send(WorkerCommand{WorkerCommand::SearchMessages{"first"}});
  handle.send(WorkerCommand{WorkerCommand::SaveDraft{"15550001111@s.whatsapp.net", "kept"}});
  handle.send(WorkerCommand{WorkerCommand::SearchMessages{"second"}});
  handle.send(WorkerCommand{WorkerCommand::SearchMessages{"third"}});
  handle.fire_start_gate();
  ASSERT_TRUE(c.wait(handle, [](const WorkerReport& r) { return r.kind() == WorkerReport::Kind::SearchResults; }));
  handle.shut_down();
  for (auto& r : handle.take_reports()) c.seen.push_back(std::move(r));
  std::vector<std::string> queries;
  for (const auto& r : c.seen)
    if (const auto* s = std::get_if<WorkerReport::SearchResults>(&r.payload)) queries.push_back(s->query);
  EXPECT_EQ(queries, (std::vector<std::string>{"third"}));
  EXPECT_EQ(drafts_in(dir).size(), 1u) << "the other command of the burst ran";
}

TEST(BackendWorker, AStopInABurstEndsItNoSearchRunsAndLaterCommandsAreDropped) {
  velmora_test::TempDir dir;
  state_known(dir);
  Collector c;
  auto handle = started(dir, c);
  handle.send(WorkerCommand{WorkerCommand::SearchMessages{"never"}});
  handle.send(WorkerCommand{WorkerCommand::SaveDraft{"15550001111@s.whatsapp.net", "before stop"}});
  handle.send(WorkerCommand{WorkerCommand::Stop{}});
  handle.send(WorkerCommand{WorkerCommand::SaveDraft{"15550002222@s.whatsapp.net", "after stop"}});
  handle.fire_start_gate();
  EXPECT_TRUE(wait_for_shutdown(handle, std::chrono::steady_clock::now() + 30s));
  for (auto& r : handle.take_reports()) EXPECT_NE(r.kind(), WorkerReport::Kind::SearchResults);
  const auto drafts = drafts_in(dir);
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].second, "before stop");
}

// The report queue under a flood: the window takes what waits once per frame; the peak is what one frame
// left waiting.
TEST(ReportQueue, AFloodIsTakenInOrderFrameByFrame) {
  Reports q;
  std::uint64_t next = 0;
  std::uint64_t taken = 0;
  constexpr std::uint64_t kFlood = 100'000;
  constexpr std::uint64_t kPerFrame = 1'000;
  while (taken < kFlood) {
    for (std::uint64_t i = 0; i < kPerFrame && next < kFlood; ++i)
      q.push(WorkerReport{WorkerReport::Toast{std::to_string(next++)}});
    for (auto& r : q.take_all()) {
      ASSERT_EQ(std::get<WorkerReport::Toast>(r.payload).text, std::to_string(taken));
      ++taken;
    }
  }
  EXPECT_EQ(q.peak(), kPerFrame);
  EXPECT_EQ(q.size(), 0u);
}

}  // namespace
}  // namespace velmora::backend

#include "orvalis/client/client_builder.h"
#include "velmora/backend/service_setup.h"
#include "velmora/proxy/proxy_setting.h"
#include "zadazi/runtime/asio_runtime.h"

namespace velmora::backend {
namespace {

TEST(ServiceSetup, TheStoreKeyIsMadeOnceAndAnUnusableProxyRefusesTheConnection) {
  velmora_test::TempDir dir;
  state_known(dir);
  auto setup = make_service_setup(nullptr, dir / "account", true);
  const auto first = setup->store_key();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(make_service_setup(nullptr, dir / "account", true)->store_key(), first) << "read back, not made again";
  velmora_test::TempDir other;
  state_known(other);
  EXPECT_NE(make_service_setup(nullptr, other / "account", true)->store_key(), first) << "one key per account";

  auto proxy = std::make_shared<proxy::ProxySetting>();
  ASSERT_TRUE(proxy->set_configured("https://user:secret@proxy.example:1"));
  auto runtime = *zadazi::runtime::AsioRuntime::start({.worker_threads = 1, .blocking_threads = 1});
  orvalis::client::ClientBuilder builder;
  const auto refused = make_service_setup(proxy, dir / "account", true)->configure(builder, runtime);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->find("secret"), std::string::npos);
  runtime->shutdown();
}

}  // namespace
}  // namespace velmora::backend

namespace velmora::backend {
namespace {

// A key that cannot be read or kept is an error: the store is never opened as a plain file instead.
TEST(ServiceSetup, AStoreKeyThatCannotBeHadIsAnError) {
  velmora_test::TempDir dir;
  state_known(dir);
  auto entry = archive::archive_key::entry_user_name(dir / "account" / "archive.db");
  ASSERT_TRUE(entry);
  // Where the basic store keeps the key, something that is no key file.
  std::filesystem::create_directories(dir / "account" / ("session-" + entry->substr(entry->find('-') + 1) + ".key"));
  const auto key = make_service_setup(nullptr, dir / "account", true)->store_key();
  ASSERT_FALSE(key.has_value()) << "a key was made or none given";
  EXPECT_NE(key.error().find("protocol store's key"), std::string::npos) << key.error();
}

// The stand-in's endpoint comes from the environment, only on this machine; a root key only with it.
TEST(ServiceSetup, TheEnvironmentNamesAnEndpointOnlyOnThisMachine) {
  const std::string key(64, 'a');
  struct Case {
    std::optional<std::string> url, root;
    bool usable;
    std::optional<std::uint32_t> serial;  // of a usable root
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, std::nullopt},
      {"ws://127.0.0.1:8080/ws/chat", std::nullopt, true, std::nullopt},
      {"ws://127.5.6.7:1/ws/chat", key, true, 0},
      {"wss://localhost:443/ws/chat", key + ":12", true, 12},
      {"ws://[::1]:8080/ws/chat", key + ":0", true, 0},
      {"wss://web.whatsapp.com/ws/chat", std::nullopt, false, std::nullopt},
      {"ws://10.0.0.1:8080/ws/chat", std::nullopt, false, std::nullopt},
      {"ws://127.0.0.1.example:8080/ws/chat", std::nullopt, false, std::nullopt},
      {"http://127.0.0.1:8080/ws/chat", std::nullopt, false, std::nullopt},
      {std::nullopt, key, false, std::nullopt},
      {"ws://127.0.0.1:8080/ws/chat", key.substr(1), false, std::nullopt},
      {"ws://127.0.0.1:8080/ws/chat", std::string(63, 'a') + "g", false, std::nullopt},
      {"ws://127.0.0.1:8080/ws/chat", key + ":", false, std::nullopt},
      {"ws://127.0.0.1:8080/ws/chat", key + ":-1", false, std::nullopt},
      {"ws://127.0.0.1:8080/ws/chat", key + ":99999999999", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto env = [&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "VELMORA_CHAT_ENDPOINT") return c.url;
      if (std::string_view(name) == "VELMORA_CHAT_ROOT") return c.root;
      return std::nullopt;
    };
    const auto got = service_endpoint_from(env);
    const std::string row = c.url.value_or("-") + " " + c.root.value_or("-");
    ASSERT_EQ(got.has_value(), c.usable) << row << (got ? "" : got.error());
    if (!got) continue;
    ASSERT_EQ(got->has_value(), c.url.has_value()) << row;
    if (!c.url) continue;
    EXPECT_EQ((*got)->url, *c.url) << row;
    EXPECT_EQ((*got)->root_key.has_value(), c.serial.has_value()) << row;
    if (c.serial) {
      EXPECT_EQ((*got)->root_serial, *c.serial) << row;
      EXPECT_EQ((*got)->root_key->front(), 0xaa) << row;
    }
  }
}

}  // namespace
}  // namespace velmora::backend
