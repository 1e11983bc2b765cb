// The protocol store's overhead over the raw SQLite C API on the same kind of file (keyed, WAL, synchronous
// NORMAL): the session upsert one row per commit and a thousand rows in one transaction, through the RAII
// layer and through the whole store (gate, blocking pool, pool checkout, busy retry); sessions written and
// read back through the contract, one by one and a hundred at a time; a batch of 812 pre-keys; upserts
// committed with full durability; and the worst wait of a write among eight writers. Each `X`
// is printed against its peer `X_Raw` of the same run (real time; the fastest repetition counts).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>
#include <zadazi/crypto/digest.h>
#include <zadazi/runtime/asio_runtime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../common/figures.h"
#include "internal/runners.h"
#include "orvalis/sqlite_storage/sql/connection.h"
#include "orvalis/sqlite_storage/sqlite_store.h"

namespace {

namespace fs = std::filesystem;
using namespace orvalis::sqlite_storage;           // NOLINT
using namespace orvalis::sqlite_storage_internal;  // NOLINT

constexpr std::array<std::uint8_t, 32> kKey = {7, 1, 4, 9, 2, 8, 3, 6, 5, 0, 7, 1, 4, 9, 2, 8,
                                               3, 6, 5, 0, 7, 1, 4, 9, 2, 8, 3, 6, 5, 0, 1, 2};
constexpr const char* kUpsert =
    "INSERT INTO sessions (address, record, device_id) VALUES (?, ?, ?) "
    "ON CONFLICT (address, device_id) DO UPDATE SET record = excluded.record";
constexpr int kBatch = 1000;
constexpr int kAddresses = 5000;

const std::vector<std::uint8_t>& record() {
  static const std::vector<std::uint8_t> r(1024, 0x5a);
  return r;
}
std::string address(int i) { return std::to_string(100000000 + i % kAddresses) + "@s.whatsapp.net.0"; }

fs::path folder() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("velmora-sqlite-bench-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

std::shared_ptr<zadazi::runtime::AsioRuntime> runtime() {
  static auto rt = zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = 2}).value();
  return rt;
}

// A new store file with the current schema; the store stays open for the benchmarks that use it.
std::shared_ptr<SqliteStore> open_store(const std::string& name) {
  SqliteStoreConfig config;
  config.key.emplace(std::span<const std::uint8_t, 32>(kKey));
  auto opened = runtime()->block_on(SqliteStore::open(runtime(), (folder() / name).string(), std::move(config)));
  if (!opened || !*opened) std::abort();
  return **opened;
}

sqlite3* open_raw(const std::string& name) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((folder() / name).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  static const std::string key = [] {
    std::string k = "x'";
    for (auto b : kKey) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02X", b);
      k += hex;
    }
    return k + "'";
  }();
  sqlite3_key_v2(db, "main", key.data(), static_cast<int>(key.size()));
  sqlite3_exec(db, "PRAGMA busy_timeout = 30000; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -512;", nullptr,
               nullptr, nullptr);
  return db;
}

sql::Connection open_layer(const std::string& name) {
  auto conn = sql::Connection::open((folder() / name).string(), {.create = false, .key = sql::RawKey(kKey)});
  if (!conn) std::abort();
  if (!conn->execute_batch("PRAGMA busy_timeout = 30000; PRAGMA synchronous = NORMAL; PRAGMA cache_size = -512;")) {
    std::abort();
  }
  return std::move(*conn);
}

void raw_upsert(sqlite3* db, sqlite3_stmt* stmt, int i) {
  const std::string a = address(i);
  sqlite3_bind_text(stmt, 1, a.data(), static_cast<int>(a.size()), SQLITE_TRANSIENT);
  sqlite3_bind_blob(stmt, 2, record().data(), static_cast<int>(record().size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(stmt, 3, 1);
  if (sqlite3_step(stmt) != SQLITE_DONE) std::fprintf(stderr, "raw upsert: %s\n", sqlite3_errmsg(db));
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
}

std::expected<Unit, sql::Error> layer_upsert(sql::Connection& conn, int i) {
  auto stmt = conn.cached(kUpsert);
  if (!stmt) return std::unexpected(stmt.error());
  auto ran = (*stmt)->bind_text(address(i)).bind_blob(record()).bind_i32(1).execute();
  if (!ran) return std::unexpected(ran.error());
  return Unit{};
}

// One upsert per commit on a raw connection to the file `name`, at the store's default synchronous level or
// at FULL.
void raw_autocommit(benchmark::State& state, const std::string& name, bool full) {
  sqlite3* db = open_raw(name);
  if (full) sqlite3_exec(db, "PRAGMA synchronous = FULL;", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, kUpsert, -1, &stmt, nullptr);
  int i = 0;
  for (auto _ : state) raw_upsert(db, stmt, i++);
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  state.SetItemsProcessed(state.iterations());
}

void BM_UpsertAutocommit_Raw(benchmark::State& state) {
  static auto store = open_store("autocommit_raw.db");
  raw_autocommit(state, "autocommit_raw.db", false);
}

void BM_UpsertAutocommit(benchmark::State& state) {
  static auto store = open_store("autocommit_layer.db");
  auto conn = open_layer("autocommit_layer.db");
  int i = 0;
  for (auto _ : state) {
    if (!layer_upsert(conn, i++)) state.SkipWithError("upsert failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_UpsertBatch_Raw(benchmark::State& state) {
  static auto store = open_store("batch_raw.db");
  sqlite3* db = open_raw("batch_raw.db");
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, kUpsert, -1, &stmt, nullptr);
  int i = 0;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int k = 0; k < kBatch; ++k) raw_upsert(db, stmt, i++);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_UpsertBatch(benchmark::State& state) {
  static auto store = open_store("batch_layer.db");
  auto conn = open_layer("batch_layer.db");
  int i = 0;
  for (auto _ : state) {
    if (!conn.begin()) state.SkipWithError("begin failed");
    for (int k = 0; k < kBatch; ++k) {
      if (!layer_upsert(conn, i++)) state.SkipWithError("upsert failed");
    }
    if (!conn.commit()) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// Through the store: every upsert is one labelled write (write gate, a job on the blocking pool, a pooled
// connection, the busy retry's judgement).
auto store_upsert_factory(int i) {
  return [i] {
    return AttemptJob<Unit>([i](sql::Connection& conn) -> std::expected<Unit, Failure> {
      auto r = layer_upsert(conn, i);
      if (!r) return std::unexpected(Failure(r.error()));
      return Unit{};
    });
  };
}

// A run of upserts awaited one after another by one task on the runtime, as the client awaits them.
zadazi::runtime::Task<bool> store_upserts(std::shared_ptr<SqliteStore> store, int first, int count,
                                          Durability durability) {
  for (int k = 0; k < count; ++k) {
    auto done =
        co_await write_labeled<Unit>(store->shared(), "session_write", store_upsert_factory(first + k), durability);
    if (!done) co_return false;
  }
  co_return true;
}

constexpr int kRun = 100;

void store_autocommit(benchmark::State& state, const std::shared_ptr<SqliteStore>& store, Durability durability) {
  int i = 0;
  for (auto _ : state) {
    auto done = runtime()->block_on(store_upserts(store, i, kRun, durability));
    i += kRun;
    if (!done || !*done) state.SkipWithError("store upsert failed");
  }
  state.SetItemsProcessed(state.iterations() * kRun);
}

void BM_StoreUpsertAutocommit(benchmark::State& state) {
  static auto store = open_store("store_autocommit.db");
  store_autocommit(state, store, Durability::AsConfigured);
}

void BM_StoreUpsertAutocommit_Raw(benchmark::State& state) { BM_UpsertAutocommit_Raw(state); }

void BM_StoreUpsertBatch(benchmark::State& state) {
  static auto store = open_store("store_batch.db");
  int i = 0;
  for (auto _ : state) {
    const int first = i;
    i += kBatch;
    auto factory = [first] {
      return AttemptJob<Unit>([first](sql::Connection& conn) -> std::expected<Unit, Failure> {
        if (auto b = conn.begin(); !b) return std::unexpected(Failure(b.error()));
        for (int k = 0; k < kBatch; ++k) {
          if (auto r = layer_upsert(conn, first + k); !r) {
            (void)conn.rollback();
            return std::unexpected(Failure(r.error()));
          }
        }
        if (auto c = conn.commit(); !c) return std::unexpected(Failure(c.error()));
        return Unit{};
      });
    };
    auto done = runtime()->block_on(write_labeled<Unit>(store->shared(), "put_sessions_batch", factory));
    if (!done || !*done) state.SkipWithError("store batch failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_StoreUpsertBatch_Raw(benchmark::State& state) { BM_UpsertBatch_Raw(state); }

// ---- Commits made durable (synchronous = FULL), as the store makes the writes that reserve key material
//      or record an acknowledged message: the cost of the extra sync per commit. ----

void BM_StoreUpsertAutocommitFull_Raw(benchmark::State& state) {
  static auto store = open_store("full_raw.db");
  raw_autocommit(state, "full_raw.db", true);
}

void BM_StoreUpsertAutocommitFull(benchmark::State& state) {
  static auto store = open_store("full_store.db");
  store_autocommit(state, store, Durability::Full);
}

// Eight writers at once on a store of eight connections, each awaiting its own upserts one after another
// on a runtime with a blocking thread for each: the figure is the longest any one write took from its
// call to its answer (the writers contend for SQLite's single write lock either in the store's writer
// gate, in order, or in SQLite's busy handler, which sleeps and polls).
constexpr int kWriters = 8;
constexpr int kWritesEach = 50;

std::shared_ptr<zadazi::runtime::AsioRuntime> writers_runtime() {
  static auto rt = zadazi::runtime::AsioRuntime::start({.worker_threads = 2, .blocking_threads = kWriters}).value();
  return rt;
}

zadazi::runtime::Task<double> timed_upserts(std::shared_ptr<SqliteStore> store, int first) {
  double worst = 0;
  for (int k = 0; k < kWritesEach; ++k) {
    const auto began = std::chrono::steady_clock::now();
    auto done = co_await write_labeled<Unit>(store->shared(), "session_write", store_upsert_factory(first + k));
    if (!done) co_return -1;
    worst =
        std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
  }
  co_return worst;
}

void BM_EightWritersWorstWait(benchmark::State& state) {
  static auto store = [] {
    SqliteStoreConfig config;
    config.key.emplace(std::span<const std::uint8_t, 32>(kKey));
    config.pool_size = kWriters;
    auto rt = writers_runtime();
    auto opened = rt->block_on(SqliteStore::open(rt, (folder() / "writers.db").string(), std::move(config)));
    if (!opened || !*opened) std::abort();
    return **opened;
  }();
  double worst = 0;
  int round = 0;
  for (auto _ : state) {
    std::vector<double> waits(kWriters, 0);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&waits, w, round] {
        auto r = writers_runtime()->block_on(timed_upserts(store, (round * kWriters + w) * kWritesEach));
        waits[w] = r ? *r : -1;
      });
    }
    for (auto& t : writers) t.join();
    for (double wait : waits) {
      if (wait < 0) state.SkipWithError("a writer failed");
      worst = std::max(worst, wait);
    }
    ++round;
  }
  state.counters["worst_write_ms"] = worst;
  state.SetItemsProcessed(state.iterations() * kWriters * kWritesEach);
}

// The floor under every store operation: one round trip to the runtime's blocking pool and back.
zadazi::runtime::Task<bool> blocking_round_trips(int count) {
  for (int k = 0; k < count; ++k) {
    auto r = co_await zadazi::runtime::run_blocking(*runtime(), [] { return 1; });
    if (!r) co_return false;
  }
  co_return true;
}

void BM_RuntimeBlockingRoundTrip(benchmark::State& state) {
  for (auto _ : state) runtime()->block_on(blocking_round_trips(kRun));
  state.SetItemsProcessed(state.iterations() * kRun);
}

// ---- Through the contract: sessions written and read back, and a pre-key batch. ----

constexpr const char* kSessionRead = "SELECT record FROM sessions WHERE address = ? AND device_id = ? LIMIT 1";
constexpr const char* kPreKeyUpsert =
    "INSERT INTO prekeys (id, key, uploaded, device_id) VALUES (?, ?, ?, ?) "
    "ON CONFLICT (id, device_id) DO UPDATE SET key = excluded.key, uploaded = excluded.uploaded";
constexpr int kPreKeys = 812;

orvalis::store::Bytes stored_record() {
  static const auto r = orvalis::store::Bytes::copy_from(record());
  return r;
}

zadazi::runtime::Task<bool> sessions_written_and_read(std::shared_ptr<SqliteStore> store, int first, int count) {
  for (int k = 0; k < count; ++k) {
    const std::string a = address(first + k);
    if (!co_await store->session_write(a, stored_record())) co_return false;
    auto back = co_await store->get_session(a);
    if (!back || !*back) co_return false;
  }
  co_return true;
}

void BM_SessionWriteAndRead(benchmark::State& state) {
  static auto store = open_store("sessions_single.db");
  int i = 0;
  for (auto _ : state) {
    auto done = runtime()->block_on(sessions_written_and_read(store, i, kRun));
    i += kRun;
    if (!done || !*done) state.SkipWithError("session write or read failed");
  }
  state.SetItemsProcessed(state.iterations() * kRun);
}

void BM_SessionWriteAndRead_Raw(benchmark::State& state) {
  static auto store = open_store("sessions_single_raw.db");
  sqlite3* db = open_raw("sessions_single_raw.db");
  sqlite3_stmt* upsert = nullptr;
  sqlite3_stmt* read = nullptr;
  sqlite3_prepare_v2(db, kUpsert, -1, &upsert, nullptr);
  sqlite3_prepare_v2(db, kSessionRead, -1, &read, nullptr);
  int i = 0;
  for (auto _ : state) {
    for (int k = 0; k < kRun; ++k, ++i) {
      raw_upsert(db, upsert, i);
      const std::string a = address(i);
      sqlite3_bind_text(read, 1, a.data(), static_cast<int>(a.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(read, 2, 1);
      if (sqlite3_step(read) != SQLITE_ROW) state.SkipWithError("raw read failed");
      benchmark::DoNotOptimize(sqlite3_column_blob(read, 0));
      sqlite3_reset(read);
      sqlite3_clear_bindings(read);
    }
  }
  sqlite3_finalize(upsert);
  sqlite3_finalize(read);
  sqlite3_close_v2(db);
  state.SetItemsProcessed(state.iterations() * kRun);
}

zadazi::runtime::Task<bool> sessions_batched(std::shared_ptr<SqliteStore> store, int first) {
  std::vector<orvalis::store::AddressRecord> rows;
  std::vector<orvalis::store::SharedText> addresses;
  for (int k = 0; k < kRun; ++k) {
    addresses.push_back(orvalis::store::share_text(address(first + k)));
    rows.push_back({addresses.back(), stored_record()});
  }
  if (!co_await store->put_sessions_batch(rows)) co_return false;
  auto back = co_await store->get_sessions_batch(addresses);
  co_return back && back->size() == static_cast<std::size_t>(kRun);
}

void BM_SessionBatchWriteAndRead(benchmark::State& state) {
  static auto store = open_store("sessions_batch.db");
  int i = 0;
  for (auto _ : state) {
    auto done = runtime()->block_on(sessions_batched(store, i));
    i += kRun;
    if (!done || !*done) state.SkipWithError("session batch failed");
  }
  state.SetItemsProcessed(state.iterations() * kRun);
}

void BM_SessionBatchWriteAndRead_Raw(benchmark::State& state) {
  static auto store = open_store("sessions_batch_raw.db");
  sqlite3* db = open_raw("sessions_batch_raw.db");
  sqlite3_stmt* upsert = nullptr;
  sqlite3_prepare_v2(db, kUpsert, -1, &upsert, nullptr);
  std::string select = "SELECT address, record FROM sessions WHERE address IN (?";
  for (int k = 1; k < kRun; ++k) select += ", ?";
  select += ") AND device_id = ?";
  int i = 0;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int k = 0; k < kRun; ++k) raw_upsert(db, upsert, i + k);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt* read = nullptr;
    sqlite3_prepare_v2(db, select.c_str(), -1, &read, nullptr);
    for (int k = 0; k < kRun; ++k) {
      const std::string a = address(i + k);
      sqlite3_bind_text(read, k + 1, a.data(), static_cast<int>(a.size()), SQLITE_TRANSIENT);
    }
    sqlite3_bind_int(read, kRun + 1, 1);
    int rows = 0;
    while (sqlite3_step(read) == SQLITE_ROW) ++rows;
    sqlite3_finalize(read);
    if (rows != kRun) state.SkipWithError("raw batch read failed");
    i += kRun;
  }
  sqlite3_finalize(upsert);
  sqlite3_close_v2(db);
  state.SetItemsProcessed(state.iterations() * kRun);
}

void BM_PreKeyBatch(benchmark::State& state) {
  static auto store = open_store("prekeys.db");
  std::vector<orvalis::store::PreKeyEntry> batch;
  for (int k = 0; k < kPreKeys; ++k) batch.push_back({static_cast<std::uint32_t>(k + 1), stored_record().slice(0, 80)});
  for (auto _ : state) {
    auto done = runtime()->block_on(store->store_prekeys_batch(batch, false));
    if (!done || !*done) state.SkipWithError("pre-key batch failed");
  }
  state.SetItemsProcessed(state.iterations() * kPreKeys);
}

void BM_PreKeyBatch_Raw(benchmark::State& state) {
  static auto store = open_store("prekeys_raw.db");
  sqlite3* db = open_raw("prekeys_raw.db");
  sqlite3_stmt* upsert = nullptr;
  sqlite3_prepare_v2(db, kPreKeyUpsert, -1, &upsert, nullptr);
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int k = 0; k < kPreKeys; ++k) {
      sqlite3_bind_int(upsert, 1, k + 1);
      sqlite3_bind_blob(upsert, 2, record().data(), 80, SQLITE_TRANSIENT);
      sqlite3_bind_int(upsert, 3, 0);
      sqlite3_bind_int(upsert, 4, 1);
      if (sqlite3_step(upsert) != SQLITE_DONE) state.SkipWithError("raw pre-key upsert failed");
      sqlite3_reset(upsert);
      sqlite3_clear_bindings(upsert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(upsert);
  sqlite3_close_v2(db);
  state.SetItemsProcessed(state.iterations() * kPreKeys);
}

// The journal's life of one inbound message: appended when decrypted, removed by compare-and-swap once the
// message is committed.
constexpr const char* kJournalReplace =
    "REPLACE INTO pending_inbound_messages (chat, sender, id, message, device_id) VALUES (?, ?, ?, ?, ?)";
constexpr const char* kJournalGuardedRead =
    "SELECT typeof(message) AS storage_type, CASE WHEN typeof(message) = 'blob' THEN length(message) ELSE NULL END "
    "AS byte_len, CASE WHEN typeof(message) = 'blob' THEN CASE WHEN length(message) <= ? THEN message ELSE NULL END "
    "ELSE NULL END AS payload FROM pending_inbound_messages WHERE device_id = ? AND chat = ? AND sender = ? AND id = ?";
constexpr const char* kJournalDelete =
    "DELETE FROM pending_inbound_messages WHERE chat = ? AND sender = ? AND id = ? AND device_id = ?";
constexpr std::uint64_t kJournalLimit = 4096;

zadazi::runtime::Task<bool> journal_appended_and_committed(std::shared_ptr<SqliteStore> store, int first) {
  for (int k = 0; k < kRun; ++k) {
    const std::string id = std::to_string(first + k);
    if (!co_await store->store_pending_inbound("chat@g.us", "111@s.whatsapp.net", id, stored_record())) co_return false;
    const orvalis::store::PendingInboundKey key{"chat@g.us", "111@s.whatsapp.net", id};
    const auto digest = zadazi::crypto::sha256(record());
    orvalis::store::PayloadDigest expected{};
    std::copy(digest.begin(), digest.end(), expected.begin());
    auto done = co_await store->delete_pending_inbound_if(key, expected, nullptr, kJournalLimit);
    if (!done || *done != orvalis::store::PendingCasOutcome::Applied) co_return false;
  }
  co_return true;
}

void BM_JournalAppendAndCommit(benchmark::State& state) {
  static auto store = open_store("journal.db");
  int i = 0;
  for (auto _ : state) {
    auto done = runtime()->block_on(journal_appended_and_committed(store, i));
    i += kRun;
    if (!done || !*done) state.SkipWithError("journal append or commit failed");
  }
  state.SetItemsProcessed(state.iterations() * kRun);
}

void BM_JournalAppendAndCommit_Raw(benchmark::State& state) {
  static auto store = open_store("journal_raw.db");
  sqlite3* db = open_raw("journal_raw.db");
  sqlite3_stmt* replace = nullptr;
  sqlite3_stmt* read = nullptr;
  sqlite3_stmt* remove = nullptr;
  sqlite3_prepare_v2(db, kJournalReplace, -1, &replace, nullptr);
  sqlite3_prepare_v2(db, kJournalGuardedRead, -1, &read, nullptr);
  sqlite3_prepare_v2(db, kJournalDelete, -1, &remove, nullptr);
  const std::string chat = "chat@g.us";
  const std::string sender = "111@s.whatsapp.net";
  const auto bind_key = [&](sqlite3_stmt* stmt, int at, const std::string& id) {
    sqlite3_bind_text(stmt, at, chat.data(), static_cast<int>(chat.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, at + 1, sender.data(), static_cast<int>(sender.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, at + 2, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  };
  const auto digest = zadazi::crypto::sha256(record());
  int i = 0;
  for (auto _ : state) {
    for (int k = 0; k < kRun; ++k, ++i) {
      const std::string id = std::to_string(i);
      bind_key(replace, 1, id);
      sqlite3_bind_blob(replace, 4, record().data(), static_cast<int>(record().size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(replace, 5, 1);
      if (sqlite3_step(replace) != SQLITE_DONE) state.SkipWithError("raw append failed");
      sqlite3_reset(replace);
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      sqlite3_bind_int64(read, 1, static_cast<sqlite3_int64>(kJournalLimit));
      sqlite3_bind_int(read, 2, 1);
      bind_key(read, 3, id);
      if (sqlite3_step(read) != SQLITE_ROW) state.SkipWithError("raw guarded read failed");
      const auto* payload = static_cast<const std::uint8_t*>(sqlite3_column_blob(read, 2));
      const auto length = static_cast<std::size_t>(sqlite3_column_bytes(read, 2));
      if (zadazi::crypto::sha256(std::span(payload, length)) != digest) state.SkipWithError("raw digest differs");
      sqlite3_reset(read);
      bind_key(remove, 1, id);
      sqlite3_bind_int(remove, 4, 1);
      if (sqlite3_step(remove) != SQLITE_DONE) state.SkipWithError("raw delete failed");
      sqlite3_reset(remove);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
  }
  sqlite3_finalize(replace);
  sqlite3_finalize(read);
  sqlite3_finalize(remove);
  sqlite3_close_v2(db);
  state.SetItemsProcessed(state.iterations() * kRun);
}

// Device lists of 100 users of three devices each, upserted in one call.
constexpr const char* kDeviceListUpsert =
    R"(INSERT INTO "device_registry" ("user_id", "devices_json", "timestamp", "phash", "device_id", "updated_at", )"
    R"("raw_id") VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT ("user_id", "device_id") DO UPDATE SET "devices_json" = )"
    R"(excluded."devices_json", "timestamp" = excluded."timestamp", "phash" = excluded."phash", "updated_at" = )"
    R"(excluded."updated_at", "raw_id" = excluded."raw_id")";
constexpr const char* kDeviceListJson =
    R"([{"device_id":0,"key_index":null,"is_hosted":false},{"device_id":3,"key_index":7,"is_hosted":false},)"
    R"({"device_id":12,"key_index":8,"is_hosted":false}])";

std::vector<orvalis::store::DeviceListRecord> device_lists(int first) {
  std::vector<orvalis::store::DeviceListRecord> out;
  for (int k = 0; k < kRun; ++k) {
    out.push_back({orvalis::store::share_text(address(first + k)),
                   {{0, std::nullopt, false}, {3, 7, false}, {12, 8, false}},
                   1760000000 + first + k,
                   "2:abcdef",
                   std::nullopt});
  }
  return out;
}

void BM_DeviceListUpsert(benchmark::State& state) {
  static auto store = open_store("device_lists.db");
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto lists = device_lists(i);
    state.ResumeTiming();
    auto done = runtime()->block_on(store->update_device_lists(lists));
    i += kRun;
    if (!done || !*done) state.SkipWithError("device list upsert failed");
  }
  state.SetItemsProcessed(state.iterations() * kRun);
}

void BM_DeviceListUpsert_Raw(benchmark::State& state) {
  static auto store = open_store("device_lists_raw.db");
  sqlite3* db = open_raw("device_lists_raw.db");
  sqlite3_stmt* upsert = nullptr;
  sqlite3_prepare_v2(db, kDeviceListUpsert, -1, &upsert, nullptr);
  const std::string phash = "2:abcdef";
  int i = 0;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int k = 0; k < kRun; ++k, ++i) {
      const std::string user = address(i);
      sqlite3_bind_text(upsert, 1, user.data(), static_cast<int>(user.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(upsert, 2, kDeviceListJson, -1, SQLITE_STATIC);
      sqlite3_bind_int64(upsert, 3, 1760000000 + i);
      sqlite3_bind_text(upsert, 4, phash.data(), static_cast<int>(phash.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(upsert, 5, 1);
      sqlite3_bind_int64(upsert, 6, 1760000000);
      sqlite3_bind_null(upsert, 7);
      if (sqlite3_step(upsert) != SQLITE_DONE) state.SkipWithError("raw device list upsert failed");
      sqlite3_reset(upsert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(upsert);
  sqlite3_close_v2(db);
  state.SetItemsProcessed(state.iterations() * kRun);
}

BENCHMARK(BM_UpsertAutocommit_Raw)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_UpsertAutocommit)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_UpsertBatch_Raw)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_UpsertBatch)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_StoreUpsertAutocommit_Raw)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_StoreUpsertAutocommit)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_StoreUpsertBatch_Raw)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_StoreUpsertBatch)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SessionWriteAndRead_Raw)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SessionWriteAndRead)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SessionBatchWriteAndRead_Raw)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SessionBatchWriteAndRead)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PreKeyBatch_Raw)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PreKeyBatch)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_JournalAppendAndCommit_Raw)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_JournalAppendAndCommit)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DeviceListUpsert_Raw)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DeviceListUpsert)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_StoreUpsertAutocommitFull_Raw)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_StoreUpsertAutocommitFull)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_EightWritersWorstWait)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RuntimeBlockingRoundTrip)->UseRealTime()->MinTime(1.0);


}  // namespace

int main(int argc, char** argv) {
  using Peer = bench_common::SuffixPeerReporter::Peer;
  bench_common::SuffixPeerReporter reporter(std::vector<Peer>{{"_Raw", "rows/s"}}, "items_per_second",
                                            "rows per second, ours against the raw C API in the same run:");
  const int status = bench_common::run_with(argc, argv, reporter);
  runtime()->shutdown();
  writers_runtime()->shutdown();
  std::error_code ec;
  fs::remove_all(folder(), ec);
  return status;
}
