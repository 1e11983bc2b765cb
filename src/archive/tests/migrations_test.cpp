#include <gtest/gtest.h>

#include "archive_fixture.h"
#include "internal/schema.h"

namespace velmora::archive {
namespace {

using testing::ArchiveTest;
using testing::column_texts;
using testing::scalar;
namespace fs = std::filesystem;

// The whole layout as text: every table's columns with their declarations, and the names of indexes and
// triggers.
std::vector<std::string> layout(sql::Connection& conn) {
  std::vector<std::string> out;
  for (const auto& table : column_texts(conn, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    for (const auto& column : column_texts(
             conn,
             "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || COALESCE(dflt_value, '-') || ' ' || pk "
             "FROM pragma_table_info('" +
                 table + "')")) {
      out.push_back(table + "." + column);
    }
  }
  for (const auto& name : column_texts(
           conn, "SELECT type || ' ' || name FROM sqlite_master WHERE type IN ('index', 'trigger') ORDER BY name")) {
    out.push_back(name);
  }
  return out;
}

std::vector<std::string> current_layout(const fs::path& folder, platform::os::CredentialStore& store) {
  auto fresh = Archive::open(folder / "fresh" / "archive.db", store);
  EXPECT_TRUE(fresh);
  return layout(fresh->connection());
}

// Writes one message with only the columns the first steps created; a later opening must keep it.
void file_old_message(sql::Connection& conn) {
  ASSERT_TRUE(conn.execute_batch(
      "INSERT INTO chats (id, name, kind, last_activity) VALUES ('1@s.whatsapp.net', 'Old', 'direct', 100);"
      "INSERT INTO messages (chat, id, sender, from_me, timestamp, content) VALUES ('1@s.whatsapp.net', 'm1', "
      "'1@s.whatsapp.net', 0, 100, '{\"kind\":\"text\",\"text\":\"from an old layout\"}');"));
}

void expect_old_message(Archive& archive) {
  auto m = archive.message("1@s.whatsapp.net", "m1");
  ASSERT_TRUE(m && *m) << "the old row survives";
  EXPECT_EQ(std::get<content::kind::Text>((*m)->content).text, "from an old layout");
  EXPECT_TRUE((*m)->mentions.empty());
  EXPECT_FALSE((*m)->history_order);
  auto chat = archive.chat("1@s.whatsapp.net");
  ASSERT_TRUE(chat && *chat);
  EXPECT_EQ((*chat)->participants, std::vector<std::string>{});
  EXPECT_TRUE((*chat)->latest);
}

TEST_F(ArchiveTest, EveryOlderLayoutOpensAndMigrates) {
  const auto want = current_layout(dir_.path(), store());
  const std::size_t steps = archive_internal::schema_steps().size();
  for (std::size_t k = 0; k <= steps; ++k) {
    SCOPED_TRACE("a file made by the first " + std::to_string(k) + " steps");
    const fs::path p = dir_ / ("k" + std::to_string(k)) / "archive.db";
    {
      auto key = archive_key::get_or_create(p, store());
      ASSERT_TRUE(key) << key.error().alternate();
      auto conn = Archive::open_encrypted(p, *key);
      ASSERT_TRUE(conn) << conn.error().alternate();
      ASSERT_TRUE(archive_internal::apply_schema_steps(*conn, 0, k));
      if (k >= 2) file_old_message(*conn);
    }
    auto opened = Archive::open(p, store());
    ASSERT_TRUE(opened) << opened.error().alternate();
    EXPECT_EQ(layout(opened->connection()), want);
    if (k >= 2) expect_old_message(*opened);
  }
}

TEST_F(ArchiveTest, PlainFilesOfOlderLayoutsAreConvertedAndMigrated) {
  const auto want = current_layout(dir_.path(), store());
  const std::size_t steps = archive_internal::schema_steps().size();
  for (const std::size_t k : {std::size_t{2}, std::size_t{9}, steps / 2, steps}) {
    SCOPED_TRACE(k);
    const fs::path p = dir_ / ("plain" + std::to_string(k)) / "archive.db";
    {
      fs::create_directories(p.parent_path());
      auto conn = sql::Connection::open(p.string(), {});
      ASSERT_TRUE(conn);
      ASSERT_TRUE(archive_internal::apply_schema_steps(*conn, 0, k));
      // The journal step put the file in WAL mode; older plain files were written that way too.
      file_old_message(*conn);
    }
    auto opened = Archive::open(p, store());
    ASSERT_TRUE(opened) << opened.error().alternate();
    EXPECT_EQ(layout(opened->connection()), want);
    expect_old_message(*opened);
  }
}

TEST_F(ArchiveTest, TheOldestTablesGetTheColumnsTheirStatementsLackedThen) {
  const fs::path p = path();
  {
    auto key = archive_key::get_or_create(p, store());
    ASSERT_TRUE(key);
    auto conn = Archive::open_encrypted(p, *key);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch(
        "CREATE TABLE message_removals (chat TEXT NOT NULL, id TEXT NOT NULL, PRIMARY KEY (chat, id));"
        "CREATE TABLE pending_message_removals (chat TEXT NOT NULL, id TEXT NOT NULL, PRIMARY KEY (chat, id));"
        "CREATE TABLE chats (id TEXT PRIMARY KEY, name TEXT NOT NULL, kind TEXT NOT NULL, last_activity INTEGER NOT "
        "NULL DEFAULT 0, unread INTEGER NOT NULL DEFAULT 0, archived INTEGER NOT NULL DEFAULT 0, pinned INTEGER NOT "
        "NULL DEFAULT 0, muted_until INTEGER);"
        "INSERT INTO message_removals VALUES ('c', 'gone');"
        "INSERT INTO pending_message_removals VALUES ('c', 'going');"
        "INSERT INTO chats (id, name, kind) VALUES ('c', 'C', 'direct');"));
  }
  Archive archive = open();
  auto& conn = archive.connection();
  EXPECT_EQ(column_texts(conn, "SELECT account FROM message_removals"), std::vector<std::string>{""});
  EXPECT_EQ(column_texts(conn, "SELECT account || confirmed FROM pending_message_removals"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(scalar(conn, "SELECT locked FROM chats"), 0);
  EXPECT_EQ(column_texts(conn, "SELECT name FROM pragma_table_info('chats')").back(), "group_settings");
  // No me_pn stored: removals of the empty account count.
  auto gone = archive.is_removed("c", "gone");
  auto going = archive.is_removed("c", "going");
  ASSERT_TRUE(gone && going);
  EXPECT_TRUE(*gone);
  EXPECT_FALSE(*going) << "an unconfirmed pending removal does not block filing";
}

TEST_F(ArchiveTest, OpeningACompleteFileAgainChangesNothing) {
  std::int64_t version = 0;
  {
    Archive archive = open();
    version = scalar(archive.connection(), "PRAGMA schema_version");
  }
  Archive again = open();
  EXPECT_EQ(scalar(again.connection(), "PRAGMA schema_version"), version);
}

TEST_F(ArchiveTest, AColumnThatDiffersOnlyInCaseFailsTheOpening) {
  {
    auto key = archive_key::get_or_create(path(), store());
    ASSERT_TRUE(key);
    auto conn = Archive::open_encrypted(path(), *key);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(archive_internal::apply_schema_steps(*conn, 0, 9));
    ASSERT_TRUE(conn->execute_batch("ALTER TABLE messages ADD COLUMN History_Order INTEGER"));
  }
  auto opened = Archive::open(path(), store());
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().message().find("duplicate column name"), std::string::npos) << opened.error().message();
}

}  // namespace
}  // namespace velmora::archive
