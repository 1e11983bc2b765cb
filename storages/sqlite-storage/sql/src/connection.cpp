#include "orvalis/sqlite_storage/sql/connection.h"

#include <fmt/core.h>
#include <platform/utf8/utf8.h>
#include <sqlite3.h>

#include <array>
#include <utility>

#include "zadazi/crypto/secret.h"

namespace orvalis::sqlite_storage::sql {
namespace {

constexpr std::string_view kSavepointPrefix = "orvalis_savepoint_";

Error error_of(sqlite3* db) { return Error::engine(sqlite3_extended_errcode(db), sqlite3_errmsg(db)); }

}  // namespace

// ---- Row ----

int Row::column_count() const noexcept { return sqlite3_column_count(stmt_); }

std::optional<int> Row::index_of(std::string_view name) const noexcept {
  const int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* column = sqlite3_column_name(stmt_, i);
    if (column != nullptr && name == column) return i;
  }
  return std::nullopt;
}

std::expected<int, Error> Row::checked(int col, bool allow_null) const {
  if (col < 0 || col >= sqlite3_column_count(stmt_)) {
    return std::unexpected(Error::conversion(fmt::format("column index {} is out of range", col)));
  }
  if (!allow_null && sqlite3_column_type(stmt_, col) == SQLITE_NULL) {
    return std::unexpected(Error::conversion("Unexpected null for non-null column"));
  }
  return col;
}

std::expected<int, Error> Row::named(std::string_view name) const {
  const auto index = index_of(name);
  if (!index) return std::unexpected(Error::conversion(fmt::format("no column named {}", name)));
  return *index;
}

std::expected<StorageClass, Error> Row::storage_class(int col) const {
  auto c = checked(col, true);
  if (!c) return std::unexpected(std::move(c).error());
  return static_cast<StorageClass>(sqlite3_column_type(stmt_, col));
}

std::expected<std::int32_t, Error> Row::i32(int col) const {
  auto c = checked(col, false);
  if (!c) return std::unexpected(std::move(c).error());
  return static_cast<std::int32_t>(sqlite3_column_int64(stmt_, col) & 0xffffffffLL);
}

std::expected<std::int64_t, Error> Row::i64(int col) const {
  auto c = checked(col, false);
  if (!c) return std::unexpected(std::move(c).error());
  return sqlite3_column_int64(stmt_, col);
}

std::expected<double, Error> Row::f64(int col) const {
  auto c = checked(col, false);
  if (!c) return std::unexpected(std::move(c).error());
  return sqlite3_column_double(stmt_, col);
}

std::expected<bool, Error> Row::boolean(int col) const {
  auto v = i64(col);
  if (!v) return std::unexpected(std::move(v).error());
  return *v != 0;
}

std::expected<std::string, Error> Row::text(int col) const {
  auto c = checked(col, false);
  if (!c) return std::unexpected(std::move(c).error());
  const unsigned char* s = sqlite3_column_text(stmt_, col);
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  if (s == nullptr && n == 0) return std::string();
  if (platform::utf8::find_utf8_fault({s, n})) {
    return std::unexpected(Error::conversion("text column does not hold valid UTF-8"));
  }
  return std::string(reinterpret_cast<const char*>(s), n);
}

std::expected<std::span<const std::uint8_t>, Error> Row::blob_view(int col) const {
  auto c = checked(col, false);
  if (!c) return std::unexpected(std::move(c).error());
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  if (p == nullptr || n == 0) return std::span<const std::uint8_t>();
  return std::span<const std::uint8_t>(p, n);
}

std::expected<std::vector<std::uint8_t>, Error> Row::blob(int col) const {
  auto view = blob_view(col);
  if (!view) return std::unexpected(std::move(view).error());
  return std::vector<std::uint8_t>(view->begin(), view->end());
}

namespace {
template <typename T, typename Read>
std::expected<std::optional<T>, Error> optional_of(sqlite3_stmt* stmt, int col, Read read) {
  if (col >= 0 && col < sqlite3_column_count(stmt) && sqlite3_column_type(stmt, col) == SQLITE_NULL) {
    return std::optional<T>();
  }
  auto v = read();
  if (!v) return std::unexpected(std::move(v).error());
  return std::optional<T>(std::move(*v));
}
}  // namespace

std::expected<std::optional<std::int32_t>, Error> Row::opt_i32(int col) const {
  return optional_of<std::int32_t>(stmt_, col, [&] { return i32(col); });
}
std::expected<std::optional<std::int64_t>, Error> Row::opt_i64(int col) const {
  return optional_of<std::int64_t>(stmt_, col, [&] { return i64(col); });
}
std::expected<std::optional<bool>, Error> Row::opt_boolean(int col) const {
  return optional_of<bool>(stmt_, col, [&] { return boolean(col); });
}
std::expected<std::optional<std::string>, Error> Row::opt_text(int col) const {
  return optional_of<std::string>(stmt_, col, [&] { return text(col); });
}
std::expected<std::optional<std::vector<std::uint8_t>>, Error> Row::opt_blob(int col) const {
  return optional_of<std::vector<std::uint8_t>>(stmt_, col, [&] { return blob(col); });
}

std::expected<BoundedBlob, Error> Row::bounded_blob(int col, std::size_t limit) const {
  auto c = checked(col, true);
  if (!c) return std::unexpected(std::move(c).error());
  BoundedBlob out;
  const int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_NULL) return out;
  if (type != SQLITE_BLOB) {
    out.state = BoundedBlob::State::Oversized;
    return out;
  }
  // The length is known before the bytes are touched, so nothing past the limit is copied.
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  if (n > limit) {
    out.state = BoundedBlob::State::Oversized;
    return out;
  }
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  out.state = BoundedBlob::State::Present;
  if (p != nullptr) out.bytes.assign(p, p + n);
  return out;
}

std::expected<std::int64_t, Error> Row::i64(std::string_view name) const {
  auto index = named(name);
  if (!index) return std::unexpected(std::move(index).error());
  return i64(*index);
}

std::expected<std::string, Error> Row::text(std::string_view name) const {
  auto index = named(name);
  if (!index) return std::unexpected(std::move(index).error());
  return text(*index);
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(other.db_),
      provided_(other.provided_),
      bind_failure_(other.bind_failure_),
      started_(other.started_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
    provided_ = other.provided_;
    bind_failure_ = other.bind_failure_;
    started_ = other.started_;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

int Statement::parameter_count() const noexcept { return sqlite3_bind_parameter_count(stmt_); }

namespace {
// Binding past the parameter count is only counted: the check before the first step reports it.
inline bool in_range(sqlite3_stmt* stmt, int index) { return index <= sqlite3_bind_parameter_count(stmt); }
}  // namespace

Statement& Statement::bind_i32(std::int32_t v) {
  const int index = ++provided_;
  if (in_range(stmt_, index)) {
    const int rc = sqlite3_bind_int(stmt_, index, v);
    if (rc != SQLITE_OK && bind_failure_ == 0) bind_failure_ = rc;
  }
  return *this;
}

Statement& Statement::bind_f64(double v) {
  const int index = ++provided_;
  if (in_range(stmt_, index)) {
    const int rc = sqlite3_bind_double(stmt_, index, v);
    if (rc != SQLITE_OK && bind_failure_ == 0) bind_failure_ = rc;
  }
  return *this;
}

Statement& Statement::bind_i64(std::int64_t v) {
  const int index = ++provided_;
  if (in_range(stmt_, index)) {
    const int rc = sqlite3_bind_int64(stmt_, index, v);
    if (rc != SQLITE_OK && bind_failure_ == 0) bind_failure_ = rc;
  }
  return *this;
}

Statement& Statement::bind_text(std::string_view v) {
  const int index = ++provided_;
  if (in_range(stmt_, index)) {
    const int rc = sqlite3_bind_text64(stmt_, index, v.data() != nullptr ? v.data() : "",
                                       static_cast<sqlite3_uint64>(v.size()), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK && bind_failure_ == 0) bind_failure_ = rc;
  }
  return *this;
}

Statement& Statement::bind_blob(std::span<const std::uint8_t> v) {
  const int index = ++provided_;
  if (in_range(stmt_, index)) {
    // A null pointer would bind NULL; an empty blob must stay a blob.
    static const std::uint8_t kEmpty = 0;
    const void* data = v.empty() ? static_cast<const void*>(&kEmpty) : v.data();
    const int rc =
        sqlite3_bind_blob64(stmt_, index, data, static_cast<sqlite3_uint64>(v.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK && bind_failure_ == 0) bind_failure_ = rc;
  }
  return *this;
}

Statement& Statement::bind_null() {
  const int index = ++provided_;
  if (in_range(stmt_, index)) {
    const int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK && bind_failure_ == 0) bind_failure_ = rc;
  }
  return *this;
}

Error Statement::last_error() const { return error_of(db_); }

std::expected<bool, Error> Statement::step() {
  if (!started_) {
    const int expected = parameter_count();
    if (provided_ != expected) return std::unexpected(Error::parameter_count(expected, provided_));
    if (bind_failure_ != 0) return std::unexpected(Error::engine(bind_failure_, sqlite3_errstr(bind_failure_)));
    started_ = true;
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error());
}

std::expected<std::int64_t, Error> Statement::execute() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) break;
  }
  return sqlite3_changes64(db_);
}

void Statement::reset() noexcept {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  provided_ = 0;
  bind_failure_ = 0;
  started_ = false;
}

// ---- Connection ----

std::expected<Connection, Error> Connection::open(const std::string& filename, const OpenOptions& options) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (options.create) flags |= SQLITE_OPEN_CREATE;
  const int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = db != nullptr ? error_of(db) : Error::engine(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  Connection conn(db);
  if (options.key) {
    // SQLCipher takes a raw key as the text x'<64 hex digits>'; the text is wiped once handed over.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::array<char, 67> text{};
    text[0] = 'x';
    text[1] = '\'';
    for (std::size_t i = 0; i < 32; ++i) {
      text[2 + 2 * i] = kHex[(*options.key)[i] >> 4];
      text[3 + 2 * i] = kHex[(*options.key)[i] & 0x0f];
    }
    text[66] = '\'';
    const int key_rc = sqlite3_key_v2(db, "main", text.data(), static_cast<int>(text.size()));
    zadazi::crypto::secure_wipe(text.data(), text.size());
    if (key_rc != SQLITE_OK) return std::unexpected(error_of(db));
  }
  return conn;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      depth_(std::exchange(other.depth_, 0)),
      broken_(std::exchange(other.broken_, false)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    depth_ = std::exchange(other.depth_, 0);
    broken_ = std::exchange(other.broken_, false);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  cache_.clear();
  if (db_ != nullptr) {
    // A transaction still open here is rolled back by SQLite as the handle closes.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Error Connection::last_error() const { return error_of(db_); }

std::expected<void, Error> Connection::execute_batch(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  Error e = Error::engine(sqlite3_extended_errcode(db_), message != nullptr ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return std::unexpected(std::move(e));
}

std::expected<Statement, Error> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error());
  }
  if (stmt == nullptr) return std::unexpected(Error::engine(SQLITE_MISUSE, "statement text holds no statement"));
  return Statement(stmt, db_);
}

std::expected<CachedStatement, Error> Connection::cached(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) return CachedStatement(it->second.get());
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  auto [it, fresh] = cache_.emplace(std::string(sql), std::make_unique<Statement>(std::move(*stmt)));
  (void)fresh;
  return CachedStatement(it->second.get());
}

std::expected<void, Error> Connection::run(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  Error e = Error::engine(sqlite3_extended_errcode(db_), message != nullptr ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return std::unexpected(std::move(e));
}

namespace {
Error broken_error() { return Error::transaction("transaction manager is broken"); }
Error not_in_transaction() { return Error::transaction("no transaction is open on this connection"); }
}  // namespace

bool Connection::in_transaction() const noexcept { return depth_ > 0 || sqlite3_get_autocommit(db_) == 0; }

std::expected<void, Error> Connection::begin() {
  if (broken_) return std::unexpected(broken_error());
  if (depth_ == 0) {
    if (auto r = run("BEGIN"); !r) return r;
  } else {
    const std::string sql = fmt::format("SAVEPOINT {}{}", kSavepointPrefix, depth_);
    if (auto r = run(sql.c_str()); !r) return r;
  }
  ++depth_;
  return {};
}

std::expected<void, Error> Connection::begin_immediate() {
  if (broken_) return std::unexpected(broken_error());
  if (in_transaction()) return std::unexpected(Error::transaction("a transaction is already open on this connection"));
  if (auto r = run("BEGIN IMMEDIATE"); !r) return r;
  depth_ = 1;
  return {};
}

std::expected<void, Error> Connection::commit() {
  if (broken_) return std::unexpected(broken_error());
  if (depth_ == 0) return std::unexpected(not_in_transaction());
  if (depth_ > 1) {
    const std::string sql = fmt::format("RELEASE SAVEPOINT {}{}", kSavepointPrefix, depth_ - 1);
    if (auto r = run(sql.c_str()); !r) return r;
    --depth_;
    return {};
  }
  auto committed = run("COMMIT");
  if (committed) {
    depth_ = 0;
    return {};
  }
  // SQLite may have ended the transaction itself (a full disk, an I/O error): then there is nothing to undo.
  if (sqlite3_get_autocommit(db_) != 0) {
    depth_ = 0;
    return committed;
  }
  auto rolled_back = run("ROLLBACK");
  depth_ = 0;
  if (rolled_back) return committed;
  broken_ = true;
  return std::unexpected(Error::rollback_on_commit(std::move(rolled_back).error(), std::move(committed).error()));
}

std::expected<void, Error> Connection::rollback() {
  if (broken_) return std::unexpected(broken_error());
  if (depth_ == 0) return std::unexpected(not_in_transaction());
  if (depth_ > 1) {
    const std::string sql =
        fmt::format("ROLLBACK TO SAVEPOINT {0}{1}; RELEASE SAVEPOINT {0}{1}", kSavepointPrefix, depth_ - 1);
    if (auto r = run(sql.c_str()); !r) return r;
    --depth_;
    return {};
  }
  if (sqlite3_get_autocommit(db_) != 0) {
    depth_ = 0;
    return {};
  }
  auto r = run("ROLLBACK");
  depth_ = 0;
  if (!r) broken_ = true;
  return r;
}

std::int64_t Connection::changes() const noexcept { return sqlite3_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const noexcept { return sqlite3_last_insert_rowid(db_); }

}  // namespace orvalis::sqlite_storage::sql
