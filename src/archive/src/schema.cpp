#include "internal/schema.h"

#include <string>

namespace velmora::archive_internal {

namespace {

constexpr std::string_view kJournal = "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;";

constexpr std::string_view kCore = R"sql(
CREATE TABLE IF NOT EXISTS chats (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  last_activity INTEGER NOT NULL DEFAULT 0,
  unread INTEGER NOT NULL DEFAULT 0,
  archived INTEGER NOT NULL DEFAULT 0,
  pinned INTEGER NOT NULL DEFAULT 0,
  muted_until INTEGER,
  locked INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS messages (
  chat TEXT NOT NULL,
  id TEXT NOT NULL,
  sender TEXT NOT NULL,
  sender_name TEXT,
  from_me INTEGER NOT NULL,
  timestamp INTEGER NOT NULL,
  content TEXT NOT NULL,
  status INTEGER NOT NULL DEFAULT 0,
  quoted TEXT,
  reactions TEXT NOT NULL DEFAULT '[]',
  edited INTEGER NOT NULL DEFAULT 0,
  raw BLOB,
  PRIMARY KEY (chat, id)
);
CREATE INDEX IF NOT EXISTS messages_by_time ON messages (chat, timestamp);
CREATE TABLE IF NOT EXISTS motion_clips (
  chat TEXT NOT NULL,
  parent TEXT NOT NULL,
  sender TEXT NOT NULL,
  raw BLOB NOT NULL,
  PRIMARY KEY (chat, parent, sender)
);
CREATE TRIGGER IF NOT EXISTS delete_motion_clips AFTER DELETE ON messages BEGIN
  DELETE FROM motion_clips WHERE chat = OLD.chat AND parent = OLD.id;
END;
CREATE INDEX IF NOT EXISTS messages_stickers ON messages (from_me, timestamp)
  WHERE json_extract(content, '$.kind') = 'sticker';
CREATE INDEX IF NOT EXISTS messages_calls ON messages (timestamp)
  WHERE json_extract(content, '$.kind') = 'call';
CREATE TABLE IF NOT EXISTS contacts (
  id TEXT PRIMARY KEY,
  full_name TEXT,
  push_name TEXT
);
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS chat_removals (
  chat TEXT PRIMARY KEY,
  through INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS message_removals (
  account TEXT NOT NULL DEFAULT '',
  chat TEXT NOT NULL,
  id TEXT NOT NULL,
  PRIMARY KEY (chat, id)
);
CREATE TABLE IF NOT EXISTS pending_message_removals (
  account TEXT NOT NULL,
  chat TEXT NOT NULL,
  id TEXT NOT NULL,
  confirmed INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (chat, id)
);
CREATE TABLE IF NOT EXISTS lids (
  lid TEXT PRIMARY KEY,
  pn TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS stickers (
  hash TEXT PRIMARY KEY,
  raw BLOB NOT NULL,
  last_used INTEGER NOT NULL DEFAULT 0,
  weight REAL NOT NULL DEFAULT 0,
  path TEXT
);
CREATE TABLE IF NOT EXISTS group_receipts (
  chat TEXT NOT NULL,
  id TEXT NOT NULL,
  recipient TEXT NOT NULL,
  expected INTEGER NOT NULL DEFAULT 0,
  status INTEGER NOT NULL DEFAULT 0,
  delivered_at INTEGER,
  read_at INTEGER,
  played_at INTEGER,
  PRIMARY KEY (chat, id, recipient)
);
CREATE TRIGGER IF NOT EXISTS delete_group_receipts AFTER DELETE ON messages BEGIN
  DELETE FROM group_receipts WHERE chat = OLD.chat AND id = OLD.id;
END;
-- One person can be both a LID and a phone number; merging the two looks receipts up by recipient,
-- which the primary key cannot serve.
CREATE INDEX IF NOT EXISTS group_receipts_by_recipient ON group_receipts (recipient);
)sql";

constexpr std::string_view kLabels = R"sql(
CREATE TABLE IF NOT EXISTS local_labels (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  color TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS local_chat_labels (
  chat TEXT NOT NULL,
  label TEXT NOT NULL,
  PRIMARY KEY (chat, label)
);
CREATE INDEX IF NOT EXISTS local_chat_labels_by_label ON local_chat_labels (label);
)sql";

constexpr std::string_view kPolls = R"sql(
CREATE TABLE IF NOT EXISTS polls (
  chat TEXT NOT NULL,
  id TEXT NOT NULL,
  creator TEXT NOT NULL,
  secret BLOB NOT NULL,
  PRIMARY KEY (chat, id)
);
CREATE TABLE IF NOT EXISTS poll_history (
  chat TEXT NOT NULL,
  id TEXT NOT NULL,
  PRIMARY KEY (chat, id)
);
CREATE TABLE IF NOT EXISTS poll_votes (
  chat TEXT NOT NULL,
  poll TEXT NOT NULL,
  voter TEXT NOT NULL,
  sender TEXT NOT NULL,
  update_id TEXT NOT NULL,
  at INTEGER NOT NULL,
  from_me INTEGER NOT NULL,
  choices TEXT,
  encrypted BLOB,
  attempted INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (chat, poll, voter)
);
CREATE INDEX IF NOT EXISTS pending_poll_votes ON poll_votes (at)
  WHERE choices IS NULL AND encrypted IS NOT NULL AND attempted = 0;
CREATE TRIGGER IF NOT EXISTS delete_poll_history AFTER DELETE ON messages BEGIN
  DELETE FROM poll_history WHERE chat = OLD.chat AND id = OLD.id;
END;
CREATE TRIGGER IF NOT EXISTS delete_polls AFTER DELETE ON messages BEGIN
  DELETE FROM polls WHERE chat = OLD.chat AND id = OLD.id;
  DELETE FROM poll_votes WHERE chat = OLD.chat AND poll = OLD.id;
END;
)sql";

constexpr std::string_view kDrafts = R"sql(
CREATE TABLE IF NOT EXISTS drafts (
  chat TEXT PRIMARY KEY,
  text TEXT NOT NULL,
  updated_at INTEGER NOT NULL DEFAULT 0
);
)sql";

constexpr std::string_view kStickers = R"sql(
CREATE TABLE IF NOT EXISTS removed_recent_stickers (
  hash TEXT PRIMARY KEY,
  removed_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS favorite_stickers (
  hash TEXT PRIMARY KEY,
  favorite INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  action BLOB,
  pushed INTEGER NOT NULL DEFAULT 0
);
)sql";

constexpr std::string_view kFavorites = R"sql(
CREATE TABLE IF NOT EXISTS favorites (
  chat TEXT PRIMARY KEY,
  jid TEXT NOT NULL,
  position INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS favorite_changes (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  chat TEXT NOT NULL,
  favorite INTEGER NOT NULL
);
)sql";

constexpr std::string_view kStars = R"sql(
CREATE TABLE IF NOT EXISTS stars (
  chat TEXT NOT NULL,
  id TEXT NOT NULL,
  starred INTEGER NOT NULL,
  starred_at INTEGER NOT NULL,
  PRIMARY KEY (chat, id)
);
CREATE INDEX IF NOT EXISTS stars_by_time ON stars (starred_at);
)sql";

constexpr std::string_view kPins = R"sql(
CREATE TABLE IF NOT EXISTS message_pins (
  chat TEXT NOT NULL,
  id TEXT NOT NULL,
  pinned INTEGER NOT NULL,
  pinned_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  by_me INTEGER NOT NULL DEFAULT 0,
  sender TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (chat, id)
);
CREATE INDEX IF NOT EXISTS message_pins_by_chat ON message_pins (chat, pinned_at);
)sql";

constexpr std::string_view kBroadcastIndex =
    "CREATE INDEX IF NOT EXISTS messages_by_broadcast_list ON messages (broadcast_list, id) "
    "WHERE broadcast_list IS NOT NULL;";

constexpr AddedColumn kAdded[] = {
    {"message_removals", "account", "TEXT NOT NULL DEFAULT ''"},
    {"pending_message_removals", "confirmed", "INTEGER NOT NULL DEFAULT 0"},
    {"pending_message_removals", "account", "TEXT NOT NULL DEFAULT ''"},
    {"messages", "history_order", "INTEGER"},
    {"messages", "thumbnail", "BLOB"},
    {"messages", "mentions", "TEXT NOT NULL DEFAULT '[]'"},
    {"chats", "participants", "TEXT NOT NULL DEFAULT '[]'"},
    {"chats", "read_only", "INTEGER NOT NULL DEFAULT 0"},
    {"messages", "forwarded", "INTEGER NOT NULL DEFAULT 0"},
    {"messages", "delivered_at", "INTEGER"},
    {"messages", "read_at", "INTEGER"},
    {"chats", "read_through", "INTEGER"},
    {"chats", "pending_read", "INTEGER"},
    {"chats", "ephemeral_expiration", "INTEGER"},
    {"chats", "ephemeral_setting_timestamp", "INTEGER"},
    {"chats", "pinned_at", "INTEGER NOT NULL DEFAULT 0"},
    {"chats", "pin_updated_at", "INTEGER"},
    {"chats", "mute_updated_at", "INTEGER"},
    {"chats", "locked", "INTEGER NOT NULL DEFAULT 0"},
    {"chats", "lock_updated_at", "INTEGER"},
    {"chats", "archive_updated_at", "INTEGER"},
    {"chats", "notification_sound", "TEXT"},
    {"chats", "left", "INTEGER NOT NULL DEFAULT 0"},
    {"chats", "group_subject_known", "INTEGER NOT NULL DEFAULT 0"},
    {"chats", "marked_unread", "INTEGER NOT NULL DEFAULT 0"},
    {"chats", "pending_unread", "INTEGER"},
    {"chats", "info_locked", "INTEGER"},
    {"chats", "group_admin", "INTEGER NOT NULL DEFAULT 0"},
    {"chats", "group_description", "TEXT"},
    {"chats", "history_start", "INTEGER NOT NULL DEFAULT 0"},
    {"chats", "voice_speed", "REAL"},
    {"chats", "group_settings", "TEXT"},
    {"contacts", "first_name", "TEXT"},
    {"messages", "broadcast_list", "TEXT"},
};

constexpr SchemaStep step_of(std::string_view batch) { return SchemaStep{batch, {}}; }

constexpr auto kSteps = [] {
  std::array<SchemaStep, 9 + std::size(kAdded) + 1> steps{};
  const std::string_view batches[] = {kJournal, kCore, kLabels, kPolls, kDrafts, kStickers, kFavorites, kStars, kPins};
  std::size_t at = 0;
  for (const auto batch : batches) steps[at++] = step_of(batch);
  for (const auto& added : kAdded) steps[at++] = SchemaStep{{}, added};
  steps[at++] = step_of(kBroadcastIndex);
  return steps;
}();

}  // namespace

std::span<const SchemaStep> schema_steps() noexcept { return kSteps; }
std::span<const AddedColumn> added_columns() noexcept { return kAdded; }

std::expected<bool, sql::Error> has_column(sql::Connection& conn, std::string_view table, std::string_view column) {
  // The table names come from the fixed list above, never from outside.
  auto stmt = conn.prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!stmt) return std::unexpected(std::move(stmt).error());
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return false;
    auto name = stmt->row().text(1);
    if (name && *name == column) return true;
  }
}

std::expected<void, sql::Error> apply_schema_steps(sql::Connection& conn, std::size_t first, std::size_t last) {
  const auto steps = schema_steps();
  for (std::size_t i = first; i < last && i < steps.size(); ++i) {
    const auto& step = steps[i];
    if (!step.batch.empty()) {
      if (auto done = conn.execute_batch(std::string(step.batch)); !done) return done;
      continue;
    }
    auto present = has_column(conn, step.column.table, step.column.column);
    if (!present) return std::unexpected(std::move(present).error());
    if (*present) continue;
    const std::string alter = "ALTER TABLE " + std::string(step.column.table) + " ADD COLUMN " +
                              std::string(step.column.column) + " " + std::string(step.column.declaration);
    if (auto done = conn.execute_batch(alter); !done) return done;
  }
  return {};
}

}  // namespace velmora::archive_internal
