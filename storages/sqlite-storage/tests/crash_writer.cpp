// A second process for the store's tests. "commit <db>" commits rows one by one, reporting each, then
// opens a large write transaction and waits inside it to be killed. "journal <db>" does the same with sent
// messages and journal rows written through the store's operations, the open transaction deleting them
// again. "hold <db>" holds the write lock, and "lock-until-told <db>" keeps every other connection out of
// the file, each until a line comes on its standard input. Each step is reported on stdout, one line each.
#include <unistd.h>
#include <zadazi/runtime/asio_runtime.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/runners.h"
#include "orvalis/sqlite_storage/sqlite_store.h"
#include "orvalis/sqlite_storage/testing/test_key.h"

namespace {

using namespace orvalis::sqlite_storage;           // NOLINT
using namespace orvalis::sqlite_storage_internal;  // NOLINT

void report(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(1, text.data(), text.size());
}

std::shared_ptr<SqliteStore> open_store(const std::shared_ptr<zadazi::runtime::AsioRuntime>& rt, const std::string& db) {
  SqliteStoreConfig config;
  config.key.emplace(std::span<const std::uint8_t, 32>(testing::kTestKey));
  auto opened = rt->block_on(SqliteStore::open(rt, db, std::move(config)));
  if (!opened || !*opened) return nullptr;
  return **opened;
}

// Opens a write transaction on the store's writer, runs `first`, inserts `rows` rows with `insert` (its one
// parameter the row number) and waits there to be killed.
void hang_in_transaction(zadazi::runtime::AsioRuntime& rt, const SqliteStore& store, std::string first,
                         std::string insert, int rows) {
  auto hang = [first, insert, rows] {
    return AttemptJob<Unit>([first, insert, rows](sql::Connection& conn) -> std::expected<Unit, Failure> {
      if (auto b = conn.begin(); !b) return std::unexpected(Failure(b.error()));
      if (!first.empty()) {
        if (auto r = conn.execute_batch(first); !r) return std::unexpected(Failure(r.error()));
      }
      for (int i = 0; i < rows; ++i) {
        auto stmt = conn.cached(insert);
        if (!stmt) return std::unexpected(Failure(stmt.error()));
        if (auto r = (*stmt)->bind_text(std::to_string(i)).execute(); !r) return std::unexpected(Failure(r.error()));
      }
      report("in-transaction");
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    });
  };
  (void)rt.block_on(write_labeled<Unit>(store.shared(), "store_pending_inbound_batch", hang));
}

int commit_then_hang(const std::string& db) {
  auto rt = zadazi::runtime::AsioRuntime::start({.worker_threads = 1, .blocking_threads = 2}).value();
  auto store = open_store(rt, db);
  if (!store) return 2;
  for (int i = 0; i < 20; ++i) {
    auto factory = [i] {
      return AttemptJob<Unit>([i](sql::Connection& conn) -> std::expected<Unit, Failure> {
        auto stmt = conn.cached("INSERT INTO sent_messages (chat_jid, message_id, payload, device_id) "
                                "VALUES ('c', ?, zeroblob(2000), 1)");
        if (!stmt) return std::unexpected(Failure(stmt.error()));
        if (auto r = (*stmt)->bind_text(std::to_string(i)).execute(); !r) return std::unexpected(Failure(r.error()));
        return Unit{};
      });
    };
    auto done = rt->block_on(write_labeled<Unit>(store->shared(), "store_sent_message", factory));
    if (!done || !*done) return 3;
    report("committed " + std::to_string(i));
  }
  hang_in_transaction(*rt, *store, "",
                      "INSERT INTO sent_messages (chat_jid, message_id, payload, device_id) "
                      "VALUES ('u', ?, zeroblob(2000), 1)",
                      2000);
  return 4;
}

int journal_then_hang(const std::string& db) {
  auto rt = zadazi::runtime::AsioRuntime::start({.worker_threads = 1, .blocking_threads = 2}).value();
  auto store = open_store(rt, db);
  if (!store) return 2;
  for (int i = 0; i < 10; ++i) {
    const std::string id = std::to_string(i);
    const auto payload = orvalis::store::Bytes::copy_from("payload " + id);
    auto sent = rt->block_on(store->store_sent_message("chat", id, payload));
    auto pending = rt->block_on(store->store_pending_inbound("chat", "sender", id, payload));
    if (!sent || !*sent || !pending || !*pending) return 3;
    report("committed " + id);
  }
  // The journal's row 0 moves on by compare-and-swap from what was read.
  const orvalis::store::PendingInboundKey key{"chat", "sender", "0"};
  auto read = rt->block_on(store->read_pending_inbound_bounded(key, 1024, nullptr));
  if (!read || !*read || !**read) return 4;
  orvalis::store::PendingInboundRecord next{orvalis::store::Bytes::copy_from("replaced"), nullptr, std::nullopt};
  auto swapped = rt->block_on(store->replace_pending_inbound_if(key, (***read).digest, std::move(next), 1024));
  if (!swapped || !*swapped || **swapped != orvalis::store::PendingCasOutcome::Applied) return 5;
  report("swapped");
  hang_in_transaction(*rt, *store, "DELETE FROM pending_inbound_messages; DELETE FROM sent_messages;",
                      "INSERT INTO pending_inbound_messages (chat, sender, id, message, device_id) "
                      "VALUES ('u', 's', ?, zeroblob(2000), 1)",
                      500);
  return 6;
}

// Holds the write lock until a line comes on standard input.
int hold(const std::string& db) {
  auto conn = sql::Connection::open(db, {.create = false, .key = sql::RawKey(testing::kTestKey)});
  if (!conn || !conn->execute_batch("BEGIN IMMEDIATE")) return 2;
  report("locked");
  char line[64];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return 4;
  if (!conn->execute_batch("COMMIT")) return 3;
  report("released");
  return 0;
}

// Opens the file in exclusive locking mode, so that no other connection can read it, and keeps it so until
// a line comes on standard input.
int lock_until_told(const std::string& db) {
  {
    auto conn = sql::Connection::open(db, {.create = false, .key = sql::RawKey(testing::kTestKey)});
    if (!conn || !conn->execute_batch("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;")) return 2;
    report("locked");
    char line[64];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 3;
  }
  report("released");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "commit") return commit_then_hang(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "journal") return journal_then_hang(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "hold") return hold(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "lock-until-told") return lock_until_told(argv[2]);
  return 1;
}
