// Other processes on the same file: a writer killed with SIGKILL in the middle of a write transaction,
// and a process holding the write lock while the store retries.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zadazi/runtime/asio_runtime.h>

#include <cstdio>
#include <string>

#include "internal/runners.h"
#include "store_fixture.h"

extern char** environ;

namespace orvalis::sqlite_storage {
namespace {

using namespace testing;  // NOLINT
using namespace sqlite_storage_internal;  // NOLINT

// A child process whose stdout the test reads line by line.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int fds[2];
    int in[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::pipe(in), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    std::vector<char*> argv;
    args.insert(args.begin(), CRASH_WRITER_PATH);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, CRASH_WRITER_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ::close(in[0]);
    out_ = ::fdopen(fds[0], "r");
    in_ = in[1];
  }
  ~Child() {
    if (out_ != nullptr) std::fclose(out_);
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The next line, without its newline; empty at the end of the output.
  std::string line() {
    char buffer[256];
    if (std::fgets(buffer, sizeof buffer, out_) == nullptr) return {};
    std::string s(buffer);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // One line to the child's standard input.
  void tell(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  int kill_and_wait() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int in_ = -1;
};

class CrashTest : public StoreTest {};

TEST_F(CrashTest, AWriterKilledInsideATransactionLeavesEveryCommittedRowAndNoneOfTheOpenOne) {
  Child writer({"commit", path()});
  int committed = -1;
  for (std::string line = writer.line(); line != "in-transaction"; line = writer.line()) {
    ASSERT_FALSE(line.empty()) << "the writer ended early";
    ASSERT_EQ(line, "committed " + std::to_string(committed + 1));
    ++committed;
  }
  const int status = writer.kill_and_wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(committed, 19);

  auto store = open();
  ASSERT_NE(store, nullptr);
  auto conn = raw_connection(path());
  EXPECT_EQ(query_text(conn, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM sent_messages WHERE chat_jid = 'c'"), committed + 1);
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM sent_messages WHERE chat_jid = 'u'"), 0);
}

TEST_F(CrashTest, SentMessagesAndTheJournalSurviveAWriterKilledMidTransaction) {
  Child writer({"journal", path()});
  std::vector<std::string> lines;
  for (std::string line = writer.line(); line != "in-transaction"; line = writer.line()) {
    ASSERT_FALSE(line.empty()) << "the writer ended early after " << lines.size() << " lines";
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines.back(), "swapped");
  const int status = writer.kill_and_wait();
  ASSERT_TRUE(WIFSIGNALED(status));

  auto store = open();
  ASSERT_NE(store, nullptr);
  auto conn = raw_connection(path());
  EXPECT_EQ(query_text(conn, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM pending_inbound_messages WHERE chat = 'u'"), 0);
  for (int i = 0; i < 10; ++i) {
    const std::string id = std::to_string(i);
    const std::string want = i == 0 ? "replaced" : "payload " + id;
    auto sent = run(store->get_sent_message("chat", id));
    ASSERT_TRUE(sent.has_value() && sent->has_value()) << id;
    EXPECT_EQ(std::string((*sent)->begin(), (*sent)->end()), "payload " + id);
    auto pending = run(store->get_pending_inbound("chat", "sender", id));
    ASSERT_TRUE(pending.has_value() && pending->has_value()) << id;
    EXPECT_EQ(std::string((*pending)->begin(), (*pending)->end()), want);
  }
}

TEST_F(CrashTest, AProcessHoldingTheWriteLockIsWaitedOutByTheRetry) {
  ASSERT_NE(open(), nullptr);  // the file with its schema
  auto rt = zadazi::runtime::AsioRuntime::start({.worker_threads = 1, .blocking_threads = 2}).value();
  SqliteStoreConfig config = test_config();
  config.busy_timeout = {0, 0};
  auto opened = rt->block_on(SqliteStore::open(rt, path(), std::move(config)));
  ASSERT_TRUE(opened.has_value() && opened->has_value());
  auto store = **opened;

  Child holder({"hold", path()});
  ASSERT_EQ(holder.line(), "locked");
  auto attempts = std::make_shared<std::atomic<int>>(0);
  // The first attempt meets the lock for certain; the holder lets go once the retry has begun.
  auto factory = [attempts, &holder] {
    if (++*attempts == 2) holder.tell("release");
    return AttemptJob<Unit>([](sql::Connection& conn) -> std::expected<Unit, Failure> {
      if (auto r = conn.execute_batch("INSERT INTO sent_messages VALUES ('c', 'm', x'00', 1, 0)"); !r) {
        return std::unexpected(Failure(r.error()));
      }
      return Unit{};
    });
  };
  auto done = rt->block_on(write_labeled<Unit>(store->shared(), "store_sent_message", factory));
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->has_value()) << (done->has_value() ? "" : store::error_chain(done->error()));
  EXPECT_GE(attempts->load(), 2);
  EXPECT_EQ(holder.line(), "released");
  EXPECT_EQ(holder.wait(), 0);
  store.reset();
  opened.reset();
  rt->shutdown();
}

// The other process keeps the file locked (its exclusive locking mode) while the store opens: opening
// pauses on the virtual clock instead of failing with "database is locked", and opens once it is let go.
TEST_F(CrashTest, OpeningWaitsOutAProcessThatHoldsTheFileLocked) {
  ASSERT_NE(open(), nullptr);  // the file with its schema
  Child holder({"lock-until-told", path()});
  ASSERT_EQ(holder.line(), "locked");
  SqliteStoreConfig config = test_config();
  config.busy_timeout = {0, 0};
  auto opening = start(*rt_, SqliteStore::open(rt_, path(), std::move(config)));
  EXPECT_FALSE(opening.done()) << (opening.done() && !opening.value().has_value()
                                       ? store::error_chain(opening.value().error())
                                       : std::string("opened under the lock"));
  rt_->advance(std::chrono::seconds(1));
  EXPECT_FALSE(opening.done());
  holder.tell("release");
  ASSERT_EQ(holder.line(), "released");
  EXPECT_EQ(holder.wait(), 0);
  while (!opening.done() && rt_->advance_to_next_timer()) {
  }
  ASSERT_TRUE(opening.done());
  ASSERT_TRUE(opening.value().has_value()) << store::error_chain(opening.value().error());
  auto store = *opening.value();
  EXPECT_TRUE(run(store->session_write("a@s.whatsapp.net.0", store::Bytes::copy_from("r"))).has_value());
}

}  // namespace
}  // namespace orvalis::sqlite_storage
