// The archive's cost over the raw SQLite C API running the same statements on the same kind of file
// (encrypted, WAL, synchronous NORMAL): messages filed in batches of 100 (the removal check, the upsert and
// the last-activity bump per message, one savepoint per batch), the chat list at 1,000 chats, and a page of
// 50 messages. Each `X` is printed against its peer `X_Raw` of the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../common/ratio_reporter.h"
#include "velmora/archive/archive.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora::archive;  // NOLINT

constexpr int kChats = 1000;
constexpr int kPerChat = 20;
constexpr int kBatch = 100;

constexpr const char* kIsRemoved =
    "SELECT EXISTS(SELECT 1 FROM message_removals WHERE chat = ?1 AND id = ?2 AND account = COALESCE((SELECT value "
    "FROM meta WHERE key = 'me_pn'), '')) OR EXISTS(SELECT 1 FROM pending_message_removals WHERE chat = ?1 AND id = "
    "?2 AND confirmed = 1 AND account = (SELECT value FROM meta WHERE key = 'me_pn'))";
constexpr const char* kUpsert =
    "INSERT INTO messages (chat, id, sender, sender_name, from_me, timestamp, content, status, quoted, reactions, "
    "edited, raw, thumbnail, mentions, forwarded, delivered_at, read_at, history_order) VALUES (?1, ?2, ?3, ?4, ?5, "
    "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?19) ON CONFLICT(chat, id) DO UPDATE SET "
    "history_order = COALESCE(excluded.history_order, messages.history_order), "
    "sender_name = COALESCE(excluded.sender_name, sender_name), content = excluded.content, "
    "status = CASE WHEN messages.status > excluded.status AND excluded.status <> ?18 THEN messages.status ELSE "
    "excluded.status END, quoted = COALESCE(excluded.quoted, quoted), "
    "reactions = CASE WHEN excluded.reactions = '[]' THEN messages.reactions ELSE excluded.reactions END, "
    "edited = excluded.edited, raw = COALESCE(excluded.raw, raw), "
    "thumbnail = COALESCE(excluded.thumbnail, thumbnail), mentions = excluded.mentions, "
    "forwarded = excluded.forwarded, delivered_at = COALESCE(delivered_at, excluded.delivered_at), "
    "read_at = COALESCE(read_at, excluded.read_at)";
constexpr const char* kBump = "UPDATE chats SET last_activity = MAX(last_activity, ?2) WHERE id = ?1";
constexpr const char* kChatList =
    "SELECT c.id, c.name, c.kind, c.last_activity, c.unread, c.archived, c.pinned, c.muted_until, m.from_me, "
    "m.sender_name, m.content, m.status, m.sender, c.participants, c.read_only, c.pinned_at, c.ephemeral_expiration, "
    "c.locked, c.group_subject_known, c.notification_sound, c.marked_unread, (SELECT f.position FROM favorites f "
    "WHERE f.chat = c.id), c.left, c.info_locked, c.group_admin, c.group_description, c.voice_speed, "
    "c.group_settings FROM chats c LEFT JOIN messages m ON m.chat = c.id AND m.rowid = (SELECT rowid FROM messages "
    "WHERE chat = c.id ORDER BY timestamp DESC, COALESCE(history_order, 9223372036854775807) DESC, rowid DESC LIMIT "
    "1) ORDER BY c.last_activity DESC";
constexpr const char* kPage =
    "SELECT id, sender, sender_name, from_me, timestamp, content, status, quoted, reactions, edited, thumbnail, "
    "mentions, forwarded, delivered_at, read_at, history_order FROM messages WHERE chat = ?1 AND (timestamp < ?2 OR "
    "(timestamp = ?2 AND (COALESCE(history_order, 9223372036854775807), rowid) < (SELECT COALESCE(history_order, "
    "9223372036854775807), rowid FROM messages WHERE chat = ?1 AND id = ?3))) ORDER BY timestamp DESC, "
    "COALESCE(history_order, 9223372036854775807) DESC, rowid DESC LIMIT ?4";

fs::path folder() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("velmora-archive-bench-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

std::string chat_key(int c) { return std::to_string(491000000 + c) + "@s.whatsapp.net"; }

StoredMessage message(int c, long i) {
  StoredMessage m;
  m.chat = chat_key(c);
  m.id = "m" + std::to_string(i);
  m.sender = m.chat;
  m.timestamp = 1'700'000'000 + i;
  m.content = velmora::content::kind::Text{"message number " + std::to_string(i) + " of the benchmark", std::nullopt};
  return m;
}

// An archive opened through the whole stack, its key in the basic store (no Secret Service in a benchmark run).
struct Opened {
  std::unique_ptr<platform::os::CredentialStore> store;
  Archive archive;
  ArchiveKey key;
};

Opened open_archive(const std::string& name) {
  const fs::path path = folder() / name / "archive.db";
  auto store = make_key_store(KeyStorage::BasicFile, path);
  auto archive = Archive::open(path, *store);
  if (!archive) std::abort();
  auto key = archive_key::get_or_create(path, *store);
  if (!key) std::abort();
  return Opened{std::move(store), std::move(*archive), std::move(*key)};
}

sqlite3* open_raw(const std::string& name, const ArchiveKey& key) {
  sqlite3* db = nullptr;
  const fs::path path = folder() / name / "archive.db";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    std::abort();
  const KeyText literal = archive_key::sql_literal(key);
  sqlite3_key_v2(db, "main", literal.text().data(), static_cast<int>(literal.text().size()));
  sqlite3_exec(db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr);
  return db;
}

// The read fixture: 1,000 chats of 20 messages, shared by both sides of the read benchmarks.
Opened& read_fixture() {
  static Opened opened = [] {
    Opened o = open_archive("read");
    auto filled = o.archive.in_batch([&]() -> Result<void> {
      long n = 0;
      for (int c = 0; c < kChats; ++c) {
        TRY(o.archive.ensure_chat(chat_key(c), "Chat"));
        for (int i = 0; i < kPerChat; ++i) TRY(o.archive.store_message(message(c, n++)));
      }
      return {};
    });
    if (!filled) std::abort();
    return o;
  }();
  return opened;
}

void BM_FileBatch(benchmark::State& state) {
  Opened o = open_archive("file");
  if (!o.archive.ensure_chat(chat_key(1), "Chat")) std::abort();
  long n = 0;
  for (auto _ : state) {
    auto filed = o.archive.in_batch([&]() -> Result<void> {
      for (int i = 0; i < kBatch; ++i) TRY(o.archive.store_message(message(1, n++)));
      return {};
    });
    if (!filed) state.SkipWithError("filing failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_FileBatch_Raw(benchmark::State& state) {
  Opened o = open_archive("file-raw");
  if (!o.archive.ensure_chat(chat_key(1), "Chat")) std::abort();
  sqlite3* db = open_raw("file-raw", o.key);
  sqlite3_stmt* removed = nullptr;
  sqlite3_stmt* upsert = nullptr;
  sqlite3_stmt* bump = nullptr;
  sqlite3_prepare_v2(db, kIsRemoved, -1, &removed, nullptr);
  sqlite3_prepare_v2(db, kUpsert, -1, &upsert, nullptr);
  sqlite3_prepare_v2(db, kBump, -1, &bump, nullptr);
  const std::string chat = chat_key(1);
  long n = 0;
  for (auto _ : state) {
    sqlite3_exec(db, "SAVEPOINT batch", nullptr, nullptr, nullptr);
    for (int i = 0; i < kBatch; ++i, ++n) {
      const std::string id = "m" + std::to_string(n);
      const std::string content =
          "{\"kind\":\"text\",\"text\":\"message number " + std::to_string(n) + " of the benchmark\"}";
      sqlite3_bind_text(removed, 1, chat.data(), static_cast<int>(chat.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(removed, 2, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
      sqlite3_step(removed);
      sqlite3_reset(removed);
      sqlite3_bind_text(upsert, 1, chat.data(), static_cast<int>(chat.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(upsert, 2, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(upsert, 3, chat.data(), static_cast<int>(chat.size()), SQLITE_TRANSIENT);
      sqlite3_bind_null(upsert, 4);
      sqlite3_bind_int(upsert, 5, 0);
      sqlite3_bind_int64(upsert, 6, 1'700'000'000 + n);
      sqlite3_bind_text(upsert, 7, content.data(), static_cast<int>(content.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(upsert, 8, 0);
      sqlite3_bind_null(upsert, 9);
      sqlite3_bind_text(upsert, 10, "[]", 2, SQLITE_STATIC);
      sqlite3_bind_int(upsert, 11, 0);
      sqlite3_bind_null(upsert, 12);
      sqlite3_bind_null(upsert, 13);
      sqlite3_bind_text(upsert, 14, "[]", 2, SQLITE_STATIC);
      sqlite3_bind_int(upsert, 15, 0);
      sqlite3_bind_null(upsert, 16);
      sqlite3_bind_null(upsert, 17);
      sqlite3_bind_int(upsert, 18, 6);
      sqlite3_bind_null(upsert, 19);
      sqlite3_step(upsert);
      sqlite3_reset(upsert);
      sqlite3_bind_text(bump, 1, chat.data(), static_cast<int>(chat.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(bump, 2, 1'700'000'000 + n);
      sqlite3_step(bump);
      sqlite3_reset(bump);
    }
    sqlite3_exec(db, "RELEASE batch", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  sqlite3_finalize(removed);
  sqlite3_finalize(upsert);
  sqlite3_finalize(bump);
  sqlite3_close_v2(db);
}

void BM_ChatList(benchmark::State& state) {
  Opened& o = read_fixture();
  for (auto _ : state) {
    auto list = o.archive.chats();
    if (!list || list->size() != kChats) state.SkipWithError("chat list failed");
    benchmark::DoNotOptimize(list);
  }
}

// Steps the statement and reads every column as the archive does (texts and blobs copied out).
void read_rows(sqlite3_stmt* stmt) {
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const int n = sqlite3_column_count(stmt);
    for (int col = 0; col < n; ++col) {
      switch (sqlite3_column_type(stmt, col)) {
        case SQLITE_TEXT: {
          std::string text(reinterpret_cast<const char*>(sqlite3_column_text(stmt, col)),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
          benchmark::DoNotOptimize(text);
          break;
        }
        case SQLITE_BLOB:
          benchmark::DoNotOptimize(sqlite3_column_blob(stmt, col));
          break;
        default:
          benchmark::DoNotOptimize(sqlite3_column_int64(stmt, col));
      }
    }
  }
  sqlite3_reset(stmt);
}

void BM_ChatList_Raw(benchmark::State& state) {
  Opened& o = read_fixture();
  sqlite3* db = open_raw("read", o.key);
  for (auto _ : state) {
    // Prepared per call, as the archive does.
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, kChatList, -1, &stmt, nullptr);
    read_rows(stmt);
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(db);
}

void BM_Page(benchmark::State& state) {
  Opened& o = read_fixture();
  const std::string chat = chat_key(500);
  for (auto _ : state) {
    auto page = o.archive.messages_before(chat, std::nullopt, 50);
    if (!page || page->size() != kPerChat) state.SkipWithError("page failed");
    benchmark::DoNotOptimize(page);
  }
}

void BM_Page_Raw(benchmark::State& state) {
  Opened& o = read_fixture();
  sqlite3* db = open_raw("read", o.key);
  const std::string chat = chat_key(500);
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, kPage, -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, chat.data(), static_cast<int>(chat.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 2, 9223372036854775807LL);
    sqlite3_bind_text(stmt, 3, "", 0, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 4, 50);
    read_rows(stmt);
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(db);
}

BENCHMARK(BM_FileBatch_Raw)->MinTime(1.0);
BENCHMARK(BM_FileBatch)->MinTime(1.0);
BENCHMARK(BM_ChatList_Raw)->MinTime(1.0);
BENCHMARK(BM_ChatList)->MinTime(1.0);
BENCHMARK(BM_Page_Raw)->MinTime(1.0);
BENCHMARK(BM_Page)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  const int status = bench_ratios::run_with_ratios(
      argc, argv,
      {{"BM_FileBatch", "BM_FileBatch_Raw"}, {"BM_ChatList", "BM_ChatList_Raw"}, {"BM_Page", "BM_Page_Raw"}});
  std::error_code ec;
  fs::remove_all(folder(), ec);
  return status;
}
