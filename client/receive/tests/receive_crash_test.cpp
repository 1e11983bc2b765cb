// The receive side under SIGKILL: a child client is killed again and again at random points between a
// message's arrival and its commit (on a random timer after it connected, inside the application's hook
// before and after its archive write, at publication), and restarted on the same store file and archive.
// The service keeps every message until it is answered and offers the unanswered ones on each connection.
// Then: every message the service saw acknowledged is in the archive, each exactly once, and every message
// sent is acknowledged in the end. The hook may be offered a message again only after a kill.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <random>

#include "client_fixture.h"
#include "orvalis/persistence/persistence_manager.h"
#include "velmora_test/chat_server/chat_server.h"
#include "velmora_test/chat_server/message_ledger.h"
#include "velmora_test/chat_server/signal_peer.h"
#include "zadazi/runtime/asio_runtime.h"

extern char** environ;

namespace orvalis::client::testing {
namespace {

using namespace std::chrono_literals;
namespace cs = velmora_test::chat_server;

constexpr int kKills = 200;
constexpr std::int64_t kT = 1'700'000'100;
const cs::Address kAccount{"15551230000", "s.whatsapp.net", 7};
const cs::Address kGroup{"120363000000000001", "g.us", 0};

cs::Options login_expected() {
  cs::Options o;
  o.expect.kind = cs::PayloadExpectations::Kind::Login;
  o.expect.username = 15551230000;
  o.expect.device = 7;
  return o;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(RECEIVE_CRASH_CHILD));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    started_ = ::posix_spawn(&pid_, RECEIVE_CRASH_CHILD, nullptr, nullptr, argv.data(), environ) == 0;
    if (started_)
      exit_ = std::async(std::launch::async, [pid = pid_] {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
      });
  }
  ~Child() { end(); }
  [[nodiscard]] bool started() const { return started_; }
  [[nodiscard]] bool exited() const {
    return started_ && exit_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // Waits for the child to die by its own hand; past the limit it is killed here. The wait status.
  int wait_or_kill(std::chrono::milliseconds limit) {
    if (!started_) return -1;
    if (exit_.wait_for(limit) != std::future_status::ready) ::kill(pid_, SIGKILL);
    return end();
  }

 private:
  int end() {
    if (!started_) return status_;
    ::kill(pid_, SIGKILL);
    status_ = exit_.get();
    started_ = false;
    return status_;
  }
  pid_t pid_ = -1;
  bool started_ = false;
  int status_ = -1;
  std::future<int> exit_;
};

struct ArchiveContents {
  std::map<std::string, int> stored;  // key -> how many times it was written
  std::map<std::string, std::string> text;
  std::size_t offers = 0;
};

ArchiveContents read_archive(const std::string& path) {
  ArchiveContents out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("O ", 0) == 0) ++out.offers;
    if (line.rfind("M ", 0) != 0) continue;
    const auto first = line.find('|');
    const auto second = line.find('|', first + 1);
    if (second == std::string::npos) continue;
    const std::string key = line.substr(2, second - 2);
    ++out.stored[key];
    out.text[key] = line.substr(second + 1);
  }
  return out;
}

TEST(ReceiveCrash, NoAcknowledgedMessageIsLostAndNoneReachesTheArchiveTwice) {
  auto rt = *zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 2});
  auto started = cs::ChatServer::start(login_expected());
  ASSERT_TRUE(started.has_value());
  auto server = std::move(*started);
  auto ledger = std::make_shared<cs::MessageLedger>();
  ledger->install(*server);

  // The account's store, made once; each child opens it again.
  auto disk = std::make_unique<StoreOnDisk>(rt, [&](auto task) { return rt->block_on(std::move(task)); });
  ASSERT_TRUE(disk->pm);
  ASSERT_TRUE(rt->block_on(disk->pm->process_device_command(
      persistence::cmd::SetPn{zadazi::binary::Jid("15551230000", zadazi::binary::JidServer::Pn, 0, 7)})));
  const auto bundle = cs::bundle_of(disk->pm->device_snapshot()->row, kAccount.device);
  const std::string store_path = (disk->dir / "session.db").string();
  const std::string archive_path = (disk->dir / "archive.log").string();
  auto saved = rt->block_on(disk->pm->flush());
  ASSERT_TRUE(saved.has_value() && saved->has_value());
  disk->pm.reset();
  disk->store.reset();

  std::vector<cs::SignalPeer> peers;
  for (int i = 0; i < 3; ++i) {
    peers.emplace_back(cs::Address{"1555000" + std::to_string(1000 + i), "s.whatsapp.net", 0}, 900 + i);
    ASSERT_TRUE(peers.back().open_session(kAccount, bundle));
  }
  // A message with the sender key, so that the group's chain is committed with its messages too.
  std::vector<cs::Node> stanzas;
  std::map<std::string, std::string> sent;  // key -> text
  auto next_id = [&] {
    char id[16];
    std::snprintf(id, sizeof id, "M%04zu", stanzas.size());
    return std::string(id);
  };
  auto direct = [&](cs::SignalPeer& p) {
    const std::string id = next_id();
    const std::string text = "direct " + id;
    auto enc = p.encrypt(kAccount, cs::pad_plaintext(cs::text_payload(text)));
    ASSERT_TRUE(enc.has_value());
    stanzas.push_back(cs::message_stanza(id, p.address(), std::nullopt, kT, {*enc}));
    sent[p.address().text() + "|" + id] = text;
  };
  auto group = [&](cs::SignalPeer& p, bool distribute) {
    const std::string id = next_id();
    const std::string text = "group " + id;
    const std::string g = kGroup.text();
    std::vector<cs::EncPayload> encs;
    const auto skdm = p.sender_key_distribution(g);
    if (distribute) {
      auto enc = p.encrypt(kAccount, cs::pad_plaintext(cs::distribution_payload(g, skdm)));
      ASSERT_TRUE(enc.has_value());
      encs.push_back(*enc);
    }
    auto sk = p.group_encrypt(g, cs::pad_plaintext(cs::text_payload(text)));
    ASSERT_TRUE(sk.has_value());
    encs.push_back(*sk);
    stanzas.push_back(cs::message_stanza(id, kGroup, p.address(), kT, encs));
    sent[kGroup.text() + "|" + id] = text;
  };
  group(peers[0], true);
  for (int round = 0; round < 110; ++round) {
    for (auto& p : peers) direct(p);
    group(peers[0], false);
  }

  std::mt19937 random(4711);
  std::size_t delivered = 0;
  std::size_t connection = 0;
  auto round_with = [&](std::string mode, long count, bool last) {
    Child child({store_path, server->url(), hex(server->root_public_key()), std::to_string(server->root_serial()),
                 archive_path, std::move(mode), std::to_string(count)});
    ASSERT_TRUE(child.started());
    // The child connects, or ends before it did (which is a failure).
    std::shared_ptr<cs::Connection> conn;
    for (int slice = 0; slice < 240 && !conn && !child.exited(); ++slice)
      conn = server->wait_connection(connection, 500ms);
    ASSERT_TRUE(conn) << "the child did not connect";
    ++connection;
    ASSERT_TRUE(conn->wait_established(120s));
    // What was not answered is offered again, then a few new messages follow.
    (void)ledger->redeliver(*conn);
    for (int i = 0; i < 2 && delivered < stanzas.size(); ++i) (void)ledger->deliver(*conn, stanzas[delivered++]);
    if (last) {
      while (delivered < stanzas.size()) (void)ledger->deliver(*conn, stanzas[delivered++]);
      // One budget for the whole backlog, so that a message left unanswered fails the test, not its time limit.
      const auto deadline = std::chrono::steady_clock::now() + 300s;
      for (const auto& s : stanzas) {
        const std::string id = *s.attr_text("id");
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (ledger->wait_settled(id, std::max(left, std::chrono::milliseconds(0)))) continue;
        const auto a = ledger->answers(id);
        ADD_FAILURE() << id << " unsettled: " << a.acks.size() << " acks, " << a.nacks.size() << " nacks, "
                      << a.receipts.size() << " receipts of which " << a.retries() << " retries";
      }
    }
    const int status = child.wait_or_kill(last ? 0ms : 5s);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended otherwise: " << status;
  };
  const char* modes[] = {"timer", "before", "after", "publish"};
  for (int kill = 0; kill < kKills; ++kill) {
    const std::string mode = modes[random() % 4];
    const long count = mode == "timer" ? static_cast<long>(random() % 60'000) : 1 + static_cast<long>(random() % 2);
    round_with(mode, count, false);
    if (::testing::Test::HasFatalFailure()) return;
  }
  round_with("never", 0, true);

  const auto archive = read_archive(archive_path);
  std::size_t acknowledged = 0;
  for (const auto& [key, text] : sent) {
    SCOPED_TRACE(key);
    const std::string id = key.substr(key.find('|') + 1);
    const auto answers = ledger->answers(id);
    EXPECT_TRUE(answers.nacks.empty());
    if (!answers.settled()) continue;
    ++acknowledged;
    auto it = archive.stored.find(key);
    ASSERT_NE(it, archive.stored.end()) << "acknowledged but lost";
    EXPECT_EQ(it->second, 1);
    EXPECT_EQ(archive.text.at(key), text);
  }
  EXPECT_EQ(acknowledged, sent.size());
  EXPECT_EQ(archive.stored.size(), sent.size());
  // Each offer beyond the first of a message follows a kill.
  EXPECT_LE(archive.offers, sent.size() + kKills);
  EXPECT_TRUE(ledger->unsettled().empty());
  rt->shutdown();
  server->stop();
}

}  // namespace
}  // namespace orvalis::client::testing
