#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>

#include "archive_fixture.h"

extern char** environ;

namespace velmora::archive {
namespace {

using testing::scalar;

// Starts the writer with its output on a pipe; answers the pid and the read end.
std::pair<pid_t, FILE*> start_writer(const std::filesystem::path& archive, long first) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {-1, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  const std::string path = archive.string();
  const std::string from = std::to_string(first);
  char* argv[] = {const_cast<char*>(CRASH_WRITER_PATH), const_cast<char*>(path.c_str()),
                  const_cast<char*>(from.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, CRASH_WRITER_PATH, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return {-1, nullptr};
  }
  return {pid, ::fdopen(pipe_fds[0], "r")};
}

TEST(ArchiveCrash, AKilledWriterLeavesEveryCommittedBatchAndNoHalfBatch) {
  velmora_test::TempDir dir;
  const auto path = dir / "account" / "archive.db";
  auto store = make_key_store(KeyStorage::BasicFile, path);
  { ASSERT_TRUE(Archive::open(path, *store)); }
  std::mt19937 random(20261217);
  long next = 0;
  long committed = 0;
  std::vector<long> reported;  // every batch the writer said it released
  constexpr int kKills = 200;
  for (int kill = 0; kill < kKills; ++kill) {
    auto [pid, out] = start_writer(path, next);
    ASSERT_GT(pid, 0);
    ASSERT_NE(out, nullptr);
    // Wait for a few releases, then kill while the next batch is being written.
    const int wanted = static_cast<int>(random() % 3) + 1;
    int seen = 0;
    char line[64];
    while (seen < wanted && std::fgets(line, sizeof line, out) != nullptr) {
      long batch = -1;
      if (std::sscanf(line, "committed %ld", &batch) == 1) {
        committed = batch + 1;
        reported.push_back(batch);
        ++seen;
      }
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::fclose(out);
    ASSERT_EQ(seen, wanted) << "the writer stopped before it was killed";
    next = committed + 1;  // the batch it was in may or may not have been released
  }
  auto archive = Archive::open(path, *store);
  ASSERT_TRUE(archive) << archive.error().alternate();
  auto& conn = archive->connection();
  EXPECT_EQ(testing::column_texts(conn, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // Every batch the writer reported is whole; any other batch is whole or absent.
  auto stmt = conn.prepare(
      "SELECT CAST(substr(id, 1, instr(id, '-') - 1) AS INTEGER) AS b, count(*) FROM messages GROUP BY b ORDER BY b");
  ASSERT_TRUE(stmt);
  auto groups = stmt->collect([](const sql::Row& r) -> std::expected<std::pair<long, long>, sql::Error> {
    return std::pair<long, long>{*r.i64(0), *r.i64(1)};
  });
  ASSERT_TRUE(groups);
  std::map<long, long> counts;
  for (const auto& [batch, count] : *groups) {
    EXPECT_EQ(count, 20) << "batch " << batch << " is partial";
    counts[batch] = count;
  }
  for (const long batch : reported) EXPECT_EQ(counts[batch], 20) << "committed batch " << batch << " is lost";
  EXPECT_GE(reported.size(), static_cast<std::size_t>(kKills));
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM messages"), 20 * static_cast<std::int64_t>(counts.size()));
}

}  // namespace
}  // namespace velmora::archive
