// A client that receives until it is killed: it opens the store file it is given, logs in to the stand-in
// and commits every received message to an application archive (an append-only file, each record flushed
// before the hook answers; a message already in it is not written again). It kills itself with SIGKILL at
// the point its arguments name: a random moment after it connected, in the hook before or after the archive
// write, or when a message is published.
//
//   receive_crash_child <store> <url> <root key hex> <root serial> <archive> <mode> <count or microseconds>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "client_fixture.h"
#include "orvalis/client/run_loop.h"
#include "orvalis/receive/commit_summary.h"
#include "orvalis/receive/receive_path.h"
#include "platform/log/log.h"
#include "velmora_test/transport_dial.h"
#include "zadazi/runtime/asio_runtime.h"
#include "zadazi/stanza/message_info.h"

namespace {

using namespace orvalis;
using namespace orvalis::client;

enum class Mode { Never, AfterConnected, BeforeArchive, AfterArchive, AtPublish };

Mode mode_of(std::string_view m) {
  if (m == "timer") return Mode::AfterConnected;
  if (m == "before") return Mode::BeforeArchive;
  if (m == "after") return Mode::AfterArchive;
  if (m == "publish") return Mode::AtPublish;
  return Mode::Never;
}

[[noreturn]] void die() {
  ::raise(SIGKILL);
  std::abort();
}

std::string key_of(const zadazi::stanza::MessageInfo& info) {
  return info.chat.to_string() + "|" + std::string(info.id.view());
}

// The application's archive: one line per message, made durable before the hook answers.
class Archive final : public InboundDurabilityHook {
 public:
  Archive(const std::string& path, Mode mode, long count) : mode_(mode), count_(count) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("M ", 0) == 0) {
        const auto bar = line.find('|', line.find('|') + 1);
        kept_.insert(line.substr(2, bar - 2));
      }
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  }

  zadazi::runtime::Task<HookResult> commit(std::shared_ptr<Client>,
                                           std::shared_ptr<const std::vector<CommitSummary>> summaries) override {
    if (mode_ == Mode::BeforeArchive && ++calls_ >= count_) die();
    std::string out;
    for (const auto& s : *summaries) {
      const std::string key = key_of(*s.envelope);
      // Each offer is noted; a message the archive holds is not written again.
      out += "O " + key + "\n";
      if (kept_.insert(key).second) out += "M " + key + "|" + s.message->text.value_or("") + "\n";
    }
    if (::write(fd_, out.data(), out.size()) != static_cast<ssize_t>(out.size()) || ::fsync(fd_) != 0)
      co_return std::unexpected(std::string("archive write failed"));
    if (mode_ == Mode::AfterArchive && ++calls_ >= count_) die();
    co_return HookResult{};
  }

 private:
  Mode mode_;
  long count_;
  long calls_ = 0;
  int fd_ = -1;
  std::set<std::string> kept_;
};

class Watch final : public EventHandler {
 public:
  Watch(Mode mode, long count) : mode_(mode), count_(count) {}
  void handle_event(const std::shared_ptr<const ClientEvent>& e) override {
    if (e->type == EventType::Connected && mode_ == Mode::AfterConnected && !armed_.exchange(true)) {
      std::thread([us = count_] {
        std::this_thread::sleep_for(std::chrono::microseconds(us));
        die();
      }).detach();
    }
    if (e->type == EventType::Message && mode_ == Mode::AtPublish && ++published_ >= count_) die();
  }

 private:
  Mode mode_;
  long count_;
  std::atomic<bool> armed_{false};
  std::atomic<long> published_{0};
};

// Warnings and errors go to stderr, where the test shows them: a message left unanswered says why there.
// The stand-in's login carries no LID, which the connection warns about on every start.
class StderrLogger final : public platform::log::Logger {
 public:
  bool enabled(platform::log::Level level, std::string_view target) const override {
    if (target == "orvalis::client::node_io") return level <= platform::log::Level::Error;
    return level <= platform::log::Level::Warn;
  }
  void write(const platform::log::Record& r) override {
    std::fprintf(stderr, "child %s %.*s: %.*s\n", platform::log::level_name(r.level).data(),
                 static_cast<int>(r.target.size()), r.target.data(), static_cast<int>(r.message.size()),
                 r.message.data());
  }
};

std::array<std::uint8_t, 32> hex32(std::string_view hex) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size() && 2 * i + 1 < hex.size(); ++i)
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s store url key serial archive mode count\n", argv[0]);
    return 2;
  }
  static StderrLogger logger;
  (void)platform::log::set_logger(&logger);
  platform::log::set_max_level(platform::log::Level::Warn);
  const Mode mode = mode_of(argv[6]);
  const long count = std::strtol(argv[7], nullptr, 10);
  auto rt = *zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 2});
  sqlite_storage::SqliteStoreConfig config;
  config.key.emplace(std::span<const std::uint8_t, 32>(orvalis::client::testing::kStoreKey));
  auto opened = rt->block_on(sqlite_storage::SqliteStore::open(rt, argv[1], std::move(config)));
  if (!opened || !*opened) return 3;
  auto store = **opened;
  auto manager = rt->block_on(persistence::PersistenceManager::open(store, *rt, {}, {}));
  if (!manager || !*manager) return 4;
  ClientDurabilityConfig durability;
  durability.inbound = std::make_shared<Archive>(argv[5], mode, count);
  ClientOptions options;
  options.trust_root = TrustRoot{hex32(argv[3]), static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10))};
  ClientBuilder b;
  b.runtime(rt)
      .persistence_manager(**manager)
      .transport_factory(velmora_test::transport_factory(argv[2]))
      .http_client(std::make_shared<orvalis::client::testing::FakeHttp>())
      .options(std::move(options))
      .durability_hooks(durability);
  auto built = b.build();
  if (!built) return 5;
  auto client = *built;
  auto watch = std::make_shared<Watch>(mode, count);
  auto subscription = client->event_bus_ptr()->subscribe_handle(EventMask::all(), watch);
  auto path = receive::install_receive_path(*client);
  auto exit = rt->block_on(client->run());
  if (exit) {
    std::fprintf(stderr, "receive_crash_child: run ended: kind %d%s%s\n", static_cast<int>(exit->kind),
                 exit->connect_error ? " connect error: " : "",
                 exit->connect_error ? exit->connect_error->message().c_str() : "");
  }
  // The run ends only when the client stops for good; the parent kills this process before that.
  return 6;
}
