#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "internal/schema.h"
#include "internal/support.h"
#include "platform/utf8/utf8.h"
#include "velmora/archive/archive.h"
#include "velmora/archive/failures.h"
#include "zadazi/base/io_error.h"

namespace velmora::archive {

using archive_internal::io_error;

namespace base = zadazi::base;
namespace fs = std::filesystem;
namespace os = platform::os;

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Creates the file only when it does not exist yet, and flushes it.
Result<void> create_new_flushed(const fs::path& path) {
  return archive_internal::open_and_sync(path.c_str(), O_WRONLY | O_CREAT | O_EXCL);
}

Result<void> flush_existing(const fs::path& path) { return archive_internal::open_and_sync(path.c_str(), O_WRONLY); }

Result<void> remove_if_present(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return std::unexpected(io_error(ec.value()));
  return {};
}

Result<sql::Connection> open_plain(const fs::path& path) {
  const std::string text = path.string();
  if (!platform::utf8::is_valid(text)) return std::unexpected(base::make_error("path is not valid UTF-8"));
  auto conn = sql::Connection::open(text, {.create = false, .key = std::nullopt});
  if (!conn) return std::unexpected(std::move(conn).error());
  sqlite3_busy_timeout(conn->handle(), kBusyTimeoutMs);
  return std::move(*conn);
}

std::expected<std::string, sql::Error> first_text(sql::Connection& conn, std::string_view query) {
  auto stmt = conn.prepare(query);
  if (!stmt) return std::unexpected(std::move(stmt).error());
  auto row = stmt->first([](const sql::Row& r) { return r.text(0); });
  if (!row) return std::unexpected(std::move(row).error());
  if (!*row) return std::unexpected(sql::Error::not_found());
  return std::move(**row);
}

// Copies the plain archive into an encrypted sibling inside SQLite, checks it, and renames it over.
Result<void> encrypt_plain_archive(const fs::path& path, const fs::path& temp, const ArchiveKey& key) {
  TRY_ASSIGN(plain, open_plain(path));
  auto mode = first_text(plain, "PRAGMA journal_mode = DELETE");
  if (!mode || *mode != "delete") {
    return std::unexpected(base::make_error("Close other programs using the archive before migrating it"));
  }
  if (auto done = plain.execute_batch("PRAGMA temp_store = MEMORY"); !done)
    return std::unexpected(std::move(done).error());
  TRY(remove_if_present(temp));
  TRY(create_new_flushed(temp));
  const std::string temp_text = temp.string();
  if (!platform::utf8::is_valid(temp_text)) return std::unexpected(base::make_error("Archive path is not UTF-8"));
  {
    const KeyText literal = archive_key::sql_literal(key);
    auto attach = plain.prepare("ATTACH DATABASE ?1 AS encrypted KEY ?2");
    if (!attach) return std::unexpected(std::move(attach).error());
    attach->bind_text(temp_text).bind_text(literal.text());
    auto attached = attach->execute();
    if (!attached) return std::unexpected(std::move(attached).error());
  }
  if (auto exported = first_text(plain, "SELECT sqlcipher_export('encrypted')"); !exported) {
    // sqlcipher_export answers NULL, which a text read refuses; only an engine failure counts.
    if (exported.error().kind() == sql::ErrorKind::Engine) return std::unexpected(std::move(exported).error());
  }
  for (const char* pragma : {"user_version", "application_id"}) {
    auto stmt = plain.prepare(std::string("PRAGMA main.") + pragma);
    if (!stmt) return std::unexpected(std::move(stmt).error());
    auto value = stmt->first([](const sql::Row& r) { return r.i64(0); });
    if (!value) return std::unexpected(std::move(value).error());
    stmt->reset();
    const std::string set = std::string("PRAGMA encrypted.") + pragma + "=" + std::to_string(value->value_or(0));
    if (auto done = plain.execute_batch(set); !done) return std::unexpected(std::move(done).error());
  }
  if (auto done = plain.execute_batch("DETACH DATABASE encrypted"); !done)
    return std::unexpected(std::move(done).error());
  {
    TRY_ASSIGN(copy, Archive::open_encrypted(temp, key));
    auto check = first_text(copy, "PRAGMA integrity_check");
    if (!check || *check != "ok") {
      return std::unexpected(base::make_error("The encrypted archive failed its integrity check"));
    }
  }
  { sql::Connection closing = std::move(plain); }
  TRY(flush_existing(temp));
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) return std::unexpected(encrypted_copy_not_moved(io_error(ec.value())));
  return {};
}

}  // namespace

std::unique_ptr<os::CredentialStore> make_key_store(KeyStorage storage, const fs::path& archive_path) {
  if (storage == KeyStorage::BasicFile) return os::make_file_store(archive_path.parent_path());
  return os::make_secret_service_store();
}

Result<void> Archive::run(const char* text) {
  if (auto done = conn_.execute_batch(text); !done) return std::unexpected(std::move(done).error());
  return {};
}

void Archive::roll_back_batch() noexcept { (void)conn_.execute_batch("ROLLBACK TO batch; RELEASE batch"); }

Result<void> Archive::finish_batch(sql::Connection& conn) {
  auto released = conn.execute_batch("RELEASE batch");
  if (released) return {};
  (void)conn.execute_batch("ROLLBACK TO batch; RELEASE batch");
  return std::unexpected(std::move(released).error());
}

Result<void> Archive::unlock(sql::Connection& conn, const ArchiveKey& key) {
  {
    const KeyText literal = archive_key::sql_literal(key);
    // The literal goes inside an SQL string literal, so its own quotes are doubled.
    std::string text;
    text.reserve(literal.text().size() + 16);
    text.append("PRAGMA key='");
    for (const char c : literal.text()) {
      text.push_back(c);
      if (c == '\'') text.push_back('\'');
    }
    text.push_back('\'');
    const KeyText statement(std::move(text));
    if (auto done = conn.execute_batch(statement.text()); !done) return std::unexpected(std::move(done).error());
  }
  auto version = first_text(conn, "PRAGMA cipher_version");
  if (!version) return std::unexpected(encryption_unsupported(std::move(version).error()));
  if (version->empty()) return std::unexpected(encryption_unsupported(base::make_error("no cipher version")));
  {
    auto stmt = conn.prepare("SELECT count(*) FROM sqlite_master");
    if (!stmt) return std::unexpected(keyring_key_rejected(std::move(stmt).error()));
    auto counted = stmt->step();
    if (!counted) return std::unexpected(keyring_key_rejected(std::move(counted).error()));
  }
  if (auto done = conn.execute_batch("PRAGMA temp_store = MEMORY"); !done)
    return std::unexpected(std::move(done).error());
  return {};
}

Result<sql::Connection> Archive::open_encrypted(const fs::path& path, const ArchiveKey& key, bool read_only) {
  const std::string text = path.string();
  if (!platform::utf8::is_valid(text)) return std::unexpected(base::make_error("path is not valid UTF-8"));
  // A read-only connection goes through a URI, which the layer opens with URI names enabled; a folder name
  // with '?', '#' or '%' would otherwise end the path early or be decoded.
  std::string escaped;
  if (read_only) {
    for (const char c : text) {
      if (c == '%') escaped += "%25";
      else if (c == '?') escaped += "%3f";
      else if (c == '#') escaped += "%23";
      else escaped += c;
    }
  }
  const std::string name = read_only ? "file:" + escaped + "?mode=ro" : text;
  auto conn = sql::Connection::open(name, {.create = !read_only, .key = std::nullopt});
  if (!conn) return std::unexpected(std::move(conn).error());
  sqlite3_busy_timeout(conn->handle(), kBusyTimeoutMs);
  TRY(unlock(*conn, key));
  return std::move(*conn);
}

Result<void> Archive::migrate_favorites(sql::Connection& conn) {
  auto present = archive_internal::has_column(conn, "chats", "favorite");
  if (!present) return std::unexpected(std::move(present).error());
  if (!*present) return {};
  if (auto begun = conn.execute_batch("SAVEPOINT batch"); !begun) return std::unexpected(std::move(begun).error());
  auto copied = conn.execute_batch(R"sql(
INSERT OR IGNORE INTO favorites (chat, jid, position)
  SELECT id, id, (SELECT COALESCE(MAX(position), -1) FROM favorites) + ROW_NUMBER() OVER (ORDER BY rowid)
  FROM chats WHERE favorite = 1 AND id NOT LIKE '%@newsletter' ORDER BY rowid;
INSERT INTO favorite_changes (chat, favorite)
  SELECT id, 1 FROM chats WHERE favorite = 1 AND id NOT LIKE '%@newsletter' ORDER BY rowid;
UPDATE chats SET favorite = 0 WHERE favorite = 1;
)sql");
  if (!copied) {
    (void)conn.execute_batch("ROLLBACK TO batch; RELEASE batch");
    return std::unexpected(std::move(copied).error());
  }
  return finish_batch(conn);
}

Result<void> Archive::prune_orphan_receipts(sql::Connection& conn) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto stmt = conn.prepare(
      "DELETE FROM group_receipts WHERE NOT EXISTS (SELECT 1 FROM messages m WHERE m.chat = group_receipts.chat AND "
      "m.id = group_receipts.id) AND COALESCE(delivered_at, read_at, played_at, 0) < ?1");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  stmt->bind_i64(now - 86400);
  if (auto done = stmt->execute(); !done) return std::unexpected(std::move(done).error());
  return {};
}

Result<Archive> Archive::open(const fs::path& path, os::CredentialStore& store) {
  // The key lives only in this frame; its bytes are wiped when it goes, on every path.
  TRY_ASSIGN(key, archive_key::get_or_create(path, store));
  if (const fs::path folder = path.parent_path(); !folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(io_error(ec.value()));
  }
  fs::path temp = path;
  temp.replace_extension("db.encrypting");

  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) {
    TRY(create_new_flushed(path));
  } else if (size > 0) {
    TRY_ASSIGN(plain, is_plain_sqlite_file(path));
    if (plain) TRY(encrypt_plain_archive(path, temp, key));
  }

  TRY_ASSIGN(conn, open_encrypted(path, key));
  std::error_code exists_ec;
  const bool leftover = fs::exists(temp, exists_ec);
  if (exists_ec) return std::unexpected(io_error(exists_ec.value()));
  if (leftover) TRY(remove_if_present(temp));

  const auto steps = archive_internal::schema_steps();
  if (auto applied = archive_internal::apply_schema_steps(conn, 0, steps.size()); !applied) {
    return std::unexpected(std::move(applied).error());
  }
  TRY(migrate_favorites(conn));
  TRY(prune_orphan_receipts(conn));
  return Archive(std::move(conn));
}

}  // namespace velmora::archive
