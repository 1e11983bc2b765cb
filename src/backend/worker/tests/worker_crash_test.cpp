// The worker under SIGKILL: its process is killed again and again while messages arrive and are filed (on
// a random timer after each connection, so some kills land inside a batch), and started again on the
// same archive and store. The service keeps every message until it is answered and offers the unanswered
// ones on each connection. In the end: every message is acknowledged, each is in the archive exactly
// once, and every chat row agrees with its messages (nothing filed by halves).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <random>
#include <set>
#include <thread>

#include "worker_fixture.h"

extern char** environ;

namespace velmora::backend::testing {
namespace {

constexpr int kKills = 30;

class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    args.insert(args.begin(), WORKER_CRASH_CHILD);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    started_ = ::posix_spawn(&pid_, WORKER_CRASH_CHILD, nullptr, nullptr, argv.data(), environ) == 0;
  }
  ~Child() { kill(); }
  [[nodiscard]] bool started() const { return started_; }
  // SIGKILL and the wait status.
  int kill() {
    if (!started_) return status_;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    started_ = false;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
  int status_ = -1;
};

TEST_F(WorkerRig, AKilledWorkerLosesNoMessageAndFilesNoneByHalves) {
  prelink();
  start_server(false);
  std::vector<cs::SignalPeer> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(peer(user("1555000" + std::to_string(3000 + i)), 700 + i));
  std::vector<cs::Node> stanzas;
  std::map<std::string, std::string> chat_of;  // message id -> chat
  for (int round = 0; round < 40; ++round) {
    for (auto& p : peers) {
      char id[16];
      std::snprintf(id, sizeof id, "K%04zu", stanzas.size());
      stanzas.push_back(direct(p, id, "message " + std::string(id)));
      chat_of[id] = p.address().text();
    }
  }

  std::mt19937 random(5711);
  std::size_t delivered = 0;
  std::size_t index = 0;
  std::size_t redelivered = 0;  // offered again: a kill came before their answer
  const std::vector<std::string> args = {account_folder().string(), server->url(),
                                         cs::to_hex(server->root_public_key()), std::to_string(server->root_serial()),
                                         store_key_hex()};
  for (int kill = 0; kill <= kKills; ++kill) {
    const bool last = kill == kKills;
    Child child(args);
    ASSERT_TRUE(child.started());
    auto c = server->wait_connection(index++, 120s);
    ASSERT_TRUE(c) << "the worker did not connect after kill " << kill;
    ASSERT_TRUE(c->wait_established(120s));
    // What was not answered is offered again, then new messages follow.
    redelivered += ledger->redeliver(*c);
    const std::size_t burst = last ? stanzas.size() - delivered : std::min<std::size_t>(5, stanzas.size() - delivered);
    for (std::size_t i = 0; i < burst; ++i) (void)ledger->deliver(*c, stanzas[delivered++]);
    if (last) {
      for (const auto& [id, chat] : chat_of) ASSERT_TRUE(ledger->wait_settled(id, 120s)) << id;
    } else {
      // Somewhere in the filing of the burst, or in a later one's redelivery.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(random)));
    }
    const int status = child.kill();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the worker ended by itself: " << status;
  }
  EXPECT_TRUE(ledger->unsettled().empty());
  RecordProperty("redelivered", static_cast<int>(redelivered));

  auto archive = open_archive();
  std::map<std::string, std::set<std::string>> expected;
  for (const auto& [id, chat] : chat_of) expected[chat].insert(id);
  for (const auto& [chat, ids] : expected) {
    auto stored = archive.messages_before(chat, std::nullopt, 1000);
    ASSERT_TRUE(stored) << chat;
    std::multiset<std::string> got;
    for (const auto& m : *stored) got.insert(m.id);
    EXPECT_EQ(got.size(), ids.size()) << chat << ": a message is missing or was filed twice";
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), ids) << chat;
    auto row = archive.chat(chat);
    ASSERT_TRUE(row && *row) << chat << " has messages but no chat row";
    EXPECT_EQ((*row)->unread, ids.size()) << chat << ": the row's unread count disagrees with its messages";
  }
}

}  // namespace
}  // namespace velmora::backend::testing
