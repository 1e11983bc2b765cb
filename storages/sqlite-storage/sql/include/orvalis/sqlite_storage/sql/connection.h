// A thin RAII layer over the SQLite C API: one Connection per sqlite3 handle, with its statement cache and
// its transaction manager; Statements bind values in order and check, before they run, that exactly as many
// values were bound as the statement has parameters; Rows read columns under fixed conversion rules (a NULL
// where a value is required, or text that is not UTF-8, is an error, never a crash).
//
// A connection is used by one thread at a time. Statements taken from the cache are reset when their guard
// goes, so a cached statement never keeps a read transaction open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "orvalis/sqlite_storage/sql/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orvalis::sqlite_storage::sql {

// SQLite's storage classes, as a column of a row holds them.
enum class StorageClass : std::uint8_t { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

// What a size-bounded blob read found.
struct BoundedBlob {
  enum class State : std::uint8_t { Absent, Present, Oversized };
  State state = State::Absent;
  std::vector<std::uint8_t> bytes;  // only when Present
};

// The current row of a statement; valid until the statement steps again or is reset.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) noexcept : stmt_(stmt) {}

  [[nodiscard]] int column_count() const noexcept;
  [[nodiscard]] std::optional<int> index_of(std::string_view name) const noexcept;
  [[nodiscard]] std::expected<StorageClass, Error> storage_class(int col) const;

  std::expected<std::int32_t, Error> i32(int col) const;  // a wider value gives its low 32 bits
  std::expected<std::int64_t, Error> i64(int col) const;
  std::expected<bool, Error> boolean(int col) const;  // any integer other than 0 is true
  std::expected<double, Error> f64(int col) const;    // an integer converts
  std::expected<std::string, Error> text(int col) const;
  std::expected<std::vector<std::uint8_t>, Error> blob(int col) const;
  // The stored bytes in place, without a copy; valid as long as the row.
  std::expected<std::span<const std::uint8_t>, Error> blob_view(int col) const;

  std::expected<std::optional<std::int32_t>, Error> opt_i32(int col) const;
  std::expected<std::optional<std::int64_t>, Error> opt_i64(int col) const;
  std::expected<std::optional<bool>, Error> opt_boolean(int col) const;
  std::expected<std::optional<std::string>, Error> opt_text(int col) const;
  std::expected<std::optional<std::vector<std::uint8_t>>, Error> opt_blob(int col) const;

  // NULL is Absent; a blob of at most `limit` bytes is Present; a longer blob or any other storage class is
  // Oversized. Never copies more than `limit` bytes.
  [[nodiscard]] std::expected<BoundedBlob, Error> bounded_blob(int col, std::size_t limit) const;

  // By result-column name, for statements of raw text (PRAGMA answers).
  std::expected<std::int64_t, Error> i64(std::string_view name) const;
  std::expected<std::string, Error> text(std::string_view name) const;

 private:
  std::expected<int, Error> checked(int col, bool allow_null) const;
  std::expected<int, Error> named(std::string_view name) const;
  sqlite3_stmt* stmt_;
};

template <typename F>
using RowValue = typename std::invoke_result_t<F&, const Row&>::value_type;

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3_stmt* stmt, sqlite3* db) noexcept : stmt_(stmt), db_(db) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Values are bound in order: the n-th call binds parameter n. Text and blobs are copied by SQLite.
  Statement& bind_i32(std::int32_t v);
  Statement& bind_i64(std::int64_t v);
  Statement& bind_f64(double v);
  Statement& bind_bool(bool v) { return bind_i32(v ? 1 : 0); }
  Statement& bind_text(std::string_view v);
  // An empty span binds an empty blob, never NULL.
  Statement& bind_blob(std::span<const std::uint8_t> v);
  Statement& bind_null();
  Statement& bind_opt_i32(const std::optional<std::int32_t>& v) { return v ? bind_i32(*v) : bind_null(); }
  Statement& bind_opt_i64(const std::optional<std::int64_t>& v) { return v ? bind_i64(*v) : bind_null(); }
  Statement& bind_opt_text(const std::optional<std::string>& v) { return v ? bind_text(*v) : bind_null(); }
  Statement& bind_opt_blob(const std::optional<std::vector<std::uint8_t>>& v) {
    return v ? bind_blob(*v) : bind_null();
  }

  [[nodiscard]] int parameter_count() const noexcept;
  [[nodiscard]] int bound() const noexcept { return provided_; }

  // Steps once: true when a row is there (read it with row()), false at the end. The first step checks the
  // number of bound values and fails, without running anything, when it is not the parameter count.
  std::expected<bool, Error> step();
  // Steps to the end and answers the number of rows changed.
  std::expected<std::int64_t, Error> execute();
  [[nodiscard]] Row row() const noexcept { return Row(stmt_); }

  // Runs to the end, converting each row with `read` (which answers std::expected<T, Error>). The first
  // failure drops the rows gathered so far.
  template <typename F>
  std::expected<std::vector<RowValue<F>>, Error> collect(F&& read) {
    std::vector<RowValue<F>> out;
    for (;;) {
      auto more = step();
      if (!more) return std::unexpected(std::move(more).error());
      if (!*more) return out;
      auto value = read(row());
      if (!value) return std::unexpected(std::move(value).error());
      out.push_back(std::move(*value));
    }
  }
  // The first row converted with `read`, or none; later rows are ignored.
  template <typename F>
  std::expected<std::optional<RowValue<F>>, Error> first(F&& read) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return std::optional<RowValue<F>>();
    auto value = read(row());
    if (!value) return std::unexpected(std::move(value).error());
    return std::optional<RowValue<F>>(std::move(*value));
  }

  // Ready to bind afresh; the statement's read of the database ends here.
  void reset() noexcept;
  [[nodiscard]] bool valid() const noexcept { return stmt_ != nullptr; }
  [[nodiscard]] sqlite3_stmt* handle() const noexcept { return stmt_; }

 private:
  Error last_error() const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  int provided_ = 0;
  int bind_failure_ = 0;
  bool started_ = false;
};

// A statement borrowed from a connection's cache; reset when the guard goes.
class CachedStatement {
 public:
  explicit CachedStatement(Statement* stmt) noexcept : stmt_(stmt) {}
  CachedStatement(CachedStatement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  CachedStatement& operator=(CachedStatement&&) = delete;
  ~CachedStatement() {
    if (stmt_ != nullptr) stmt_->reset();
  }
  Statement* operator->() const noexcept { return stmt_; }
  Statement& operator*() const noexcept { return *stmt_; }

 private:
  Statement* stmt_;
};

using RawKey = std::span<const std::uint8_t, 32>;

class Connection {
 public:
  struct OpenOptions {
    bool create = true;  // create the file when it does not exist
    // A raw 256-bit page key; without one the file is opened as plain SQLite.
    std::optional<RawKey> key;
  };

  // Opens `filename` (a path or a "file:" URI).
  [[nodiscard]] static std::expected<Connection, Error> open(const std::string& filename, const OpenOptions& options);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs statements of raw text one after another (migration scripts, PRAGMAs); nothing is cached.
  std::expected<void, Error> execute_batch(const std::string& sql);
  // A statement prepared for one use.
  std::expected<Statement, Error> prepare(std::string_view sql);
  // The connection's prepared statement for this fixed text, prepared on first use.
  std::expected<CachedStatement, Error> cached(std::string_view sql);
  [[nodiscard]] std::size_t cached_count() const noexcept { return cache_.size(); }

  // Transactions. begin() opens one (BEGIN), or a savepoint inside an open one; begin_immediate() opens one
  // that holds the write lock at once and refuses an already open one. commit() and rollback() close the
  // innermost level. A ROLLBACK of the outermost level that fails leaves the manager broken: every later
  // request fails at once, and a pool closes the connection instead of reusing it.
  std::expected<void, Error> begin();
  std::expected<void, Error> begin_immediate();
  std::expected<void, Error> commit();
  std::expected<void, Error> rollback();
  [[nodiscard]] std::uint32_t transaction_depth() const noexcept { return depth_; }
  [[nodiscard]] bool broken() const noexcept { return broken_; }
  // True inside a transaction of the manager's or one that SQLite itself holds open.
  [[nodiscard]] bool in_transaction() const noexcept;

  [[nodiscard]] std::int64_t changes() const noexcept;
  [[nodiscard]] std::int64_t last_insert_rowid() const noexcept;
  [[nodiscard]] sqlite3* handle() const noexcept { return db_; }
  [[nodiscard]] Error last_error() const;

 private:
  explicit Connection(sqlite3* db) noexcept : db_(db) {}
  void close() noexcept;
  std::expected<void, Error> run(const char* sql);

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Statement>, TextHash, std::equal_to<>> cache_;
  std::uint32_t depth_ = 0;
  bool broken_ = false;
};

}  // namespace orvalis::sqlite_storage::sql
