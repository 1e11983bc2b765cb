// A store on a real keyed WAL file in a private folder, driven by the virtual-clock runtime.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zadazi/runtime/test_runtime.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "internal/store_shared.h"
#include "orvalis/sqlite_storage/sql/connection.h"
#include "orvalis/sqlite_storage/sqlite_store.h"
#include "orvalis/sqlite_storage/testing/temp_dir.h"

namespace orvalis::sqlite_storage::testing {

inline SqliteStoreConfig test_config() {
  SqliteStoreConfig config;
  config.key.emplace(std::span<const std::uint8_t, 32>(kTestKey));
  config.connection_timeout = std::chrono::milliseconds(1500);
  return config;
}

// A raw connection to a store's file, with its key, outside the store.
inline sql::Connection raw_connection(const std::string& path, const std::array<std::uint8_t, 32>& key = kTestKey) {
  auto conn = sql::Connection::open(path, {.create = false, .key = sql::RawKey(key)});
  EXPECT_TRUE(conn.has_value());
  return std::move(*conn);
}

inline std::int64_t query_int(sql::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << sql << ": " << (stmt ? "" : stmt.error().message());
  if (!stmt) return -1;
  auto row = stmt->first([](const sql::Row& r) { return r.i64(0); });
  EXPECT_TRUE(row.has_value() && row->has_value()) << sql;
  return row && *row ? **row : -1;
}

inline std::string query_text(sql::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << sql;
  if (!stmt) return {};
  auto row = stmt->first([](const sql::Row& r) { return r.text(0); });
  EXPECT_TRUE(row.has_value() && row->has_value()) << sql;
  return row && *row ? **row : std::string();
}

// The permission bits of a file or folder.
inline mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

inline std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class StoreTest : public ::testing::Test {
 public:
  std::string path() const { return dir_.file("session.db"); }

  StoreResult<std::shared_ptr<SqliteStore>> try_open(SqliteStoreConfig config, std::string database = {}) {
    if (database.empty()) database = path();
    auto opened = rt_->run(SqliteStore::open(rt_, database, std::move(config)));
    if (!opened) return std::unexpected(store::StoreError::database(store::text_cause("open did not finish")));
    return std::move(*opened);
  }
  std::shared_ptr<SqliteStore> open(SqliteStoreConfig config = test_config(), std::string database = {}) {
    auto opened = try_open(std::move(config), std::move(database));
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : store::error_chain(opened.error()));
    return opened ? *opened : nullptr;
  }
  std::shared_ptr<SqliteStore> open_at(const std::string& file) { return open(test_config(), file); }
  // Runs a task that needs no timer to its end.
  template <typename T>
  T run(zadazi::runtime::Task<T> task) {
    auto out = rt_->run(std::move(task));
    EXPECT_TRUE(out.has_value()) << "the task did not finish without the clock";
    return std::move(*out);
  }

  TempDir dir_;
  std::shared_ptr<zadazi::runtime::TestRuntime> rt_ = std::make_shared<zadazi::runtime::TestRuntime>();
};

}  // namespace orvalis::sqlite_storage::testing

namespace orvalis::sqlite_storage::testing {

// A task started on the virtual-clock runtime; its value is there once it finished. Dropping it cancels
// the task.
template <typename T>
struct Started {
  std::shared_ptr<std::optional<T>> out;
  zadazi::runtime::TaskHandle handle;
  [[nodiscard]] bool done() const { return out->has_value(); }
  T& value() { return **out; }
};

template <typename T>
zadazi::runtime::Task<void> store_result(zadazi::runtime::Task<T> task, std::shared_ptr<std::optional<T>> out) {
  auto value = co_await std::move(task);
  out->emplace(std::move(value));
}

template <typename T>
Started<T> start(zadazi::runtime::TestRuntime& rt, zadazi::runtime::Task<T> task) {
  auto out = std::make_shared<std::optional<T>>();
  auto handle = rt.spawn(store_result(std::move(task), out));
  rt.run_until_idle();
  return Started<T>{std::move(out), std::move(handle)};
}

}  // namespace orvalis::sqlite_storage::testing
