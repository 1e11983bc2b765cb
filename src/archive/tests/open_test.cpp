#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "archive_fixture.h"
#include "velmora_test/private_bus.h"

namespace velmora::archive {
namespace {

using testing::ArchiveTest;
using testing::column_texts;
using testing::file_hash;
using testing::scalar;
namespace fs = std::filesystem;

constexpr std::string_view kPlainHeader{"SQLite format 3\0", 16};

std::string header_of(const fs::path& p) { return velmora_test::read_file(p).substr(0, 16); }

Result<std::vector<std::uint8_t>> stored_key(platform::os::CredentialStore& store, const fs::path& archive) {
  auto user = archive_key::entry_user_name(archive);
  if (!user) return std::unexpected(std::move(user).error());
  auto secret = store.read(archive_key::kServiceName, *user);
  if (!secret) return std::unexpected(zadazi::base::make_error(std::string(secret.error().text)));
  return std::move(*secret);
}

sql::Connection plain_database(const fs::path& p) {
  fs::create_directories(p.parent_path());
  auto conn = sql::Connection::open(p.string(), {.create = true, .key = std::nullopt});
  EXPECT_TRUE(conn) << conn.error().message();
  return std::move(*conn);
}

TEST_F(ArchiveTest, NewArchiveIsEncryptedWithTheWholeSchemaAndAStoredKey) {
  {
    Archive archive = open();
    auto& conn = archive.connection();
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence'"),
              23);
    EXPECT_EQ(
        column_texts(conn, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
        (std::vector<std::string>{"group_receipts_by_recipient", "local_chat_labels_by_label", "message_pins_by_chat",
                                  "messages_by_broadcast_list", "messages_by_time", "messages_calls",
                                  "messages_stickers", "pending_poll_votes", "stars_by_time"}));
    EXPECT_EQ(column_texts(conn, "SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
              (std::vector<std::string>{"delete_group_receipts", "delete_motion_clips", "delete_poll_history",
                                        "delete_polls"}));
    EXPECT_EQ(column_texts(conn, "SELECT name FROM pragma_table_info('messages')"),
              (std::vector<std::string>{"chat", "id", "sender", "sender_name", "from_me", "timestamp", "content",
                                        "status", "quoted", "reactions", "edited", "raw", "history_order", "thumbnail",
                                        "mentions", "forwarded", "delivered_at", "read_at", "broadcast_list"}));
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM pragma_table_info('chats')"), 31);
    EXPECT_EQ(column_texts(conn, "SELECT name FROM pragma_table_info('contacts')")[3], "first_name");
    EXPECT_EQ(column_texts(conn, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  }
  EXPECT_NE(header_of(path()), kPlainHeader);
  auto key = stored_key(store(), path());
  ASSERT_THAT(key, testing::IsOk());
  EXPECT_EQ(key->size(), 32u);
}

TEST_F(ArchiveTest, KeyEntryFollowsTheArchiveNotItsFolder) {
  {
    Archive archive = open();
    ASSERT_THAT(archive.ensure_chat("1@s.whatsapp.net", "One"), testing::IsOk());
  }
  const auto user = archive_key::entry_user_name(path());
  ASSERT_TRUE(user);
  EXPECT_EQ(user->size(), std::string("archive-").size() + 32);
  // A moved home: the same archive under another path opens with the same entry.
  const fs::path moved = dir_ / "elsewhere" / "archive.db";
  fs::create_directories(moved.parent_path());
  fs::rename(path().parent_path(), moved.parent_path());
  auto reopened = Archive::open(moved, store());
  ASSERT_THAT(reopened, testing::IsOk());
  auto chat = reopened->chat("1@s.whatsapp.net");
  ASSERT_TRUE(chat && *chat);
  EXPECT_EQ((*chat)->name, "One");
  EXPECT_EQ(*archive_key::entry_user_name(moved), *user);
  EXPECT_THAT(archive_key::move_for_account(moved, dir_ / "other" / "archive.db", store()), testing::IsOk());
}

TEST_F(ArchiveTest, ZeroByteFileOpensAsANewArchive) {
  fs::create_directories(path().parent_path());
  std::ofstream(path()).close();
  { Archive archive = open(); }
  EXPECT_NE(header_of(path()), kPlainHeader);
  EXPECT_THAT(stored_key(store(), path()), testing::IsOk());
}

TEST_F(ArchiveTest, PlainArchiveIsConvertedKeepingRowsAndPragmas) {
  {
    auto plain = plain_database(path());
    ASSERT_TRUE(plain.execute_batch(
        "CREATE TABLE chats (id TEXT PRIMARY KEY, name TEXT NOT NULL, kind TEXT NOT NULL, favorite INTEGER NOT NULL "
        "DEFAULT 0); INSERT INTO chats VALUES ('a@s.whatsapp.net', 'A', 'direct', 1), ('n@newsletter', 'N', "
        "'broadcast', 1), ('b@s.whatsapp.net', 'B', 'direct', 0), ('c@g.us', 'C', 'group', 1); "
        "PRAGMA user_version = 7; PRAGMA application_id = 42;"));
  }
  fs::path temp = path();
  temp.replace_extension("db.encrypting");
  std::ofstream(temp) << "leftover of an interrupted conversion";
  {
    Archive archive = open();
    auto& conn = archive.connection();
    EXPECT_EQ(column_texts(conn, "SELECT name FROM chats ORDER BY rowid"),
              (std::vector<std::string>{"A", "N", "B", "C"}));
    EXPECT_EQ(scalar(conn, "PRAGMA user_version"), 7);
    EXPECT_EQ(scalar(conn, "PRAGMA application_id"), 42);
    // The favourites of the old column moved into their table once, channels left out.
    EXPECT_EQ(column_texts(conn, "SELECT chat || ':' || position FROM favorites ORDER BY position"),
              (std::vector<std::string>{"a@s.whatsapp.net:0", "c@g.us:1"}));
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM favorite_changes"), 2);
    EXPECT_EQ(scalar(conn, "SELECT count(*) FROM chats WHERE favorite = 1"), 0);
  }
  EXPECT_NE(header_of(path()), kPlainHeader);
  EXPECT_FALSE(fs::exists(temp));
  {
    Archive again = open();
    EXPECT_EQ(scalar(again.connection(), "SELECT count(*) FROM favorite_changes"), 2) << "the copy happens once";
  }
}

TEST_F(ArchiveTest, PlainArchiveInUseIsLeftUnchanged) {
  auto other = plain_database(path());
  ASSERT_TRUE(other.execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (1); PRAGMA journal_mode = WAL;"));
  // Another program reading it: the file cannot leave WAL mode, so it cannot be converted now.
  ASSERT_TRUE(other.execute_batch("BEGIN; SELECT count(*) FROM t;"));
  const std::string before = file_hash(path());
  auto opened = Archive::open(path(), store());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "Close other programs using the archive before migrating it");
  EXPECT_EQ(file_hash(path()), before);
  EXPECT_EQ(header_of(path()), kPlainHeader);
}

TEST_F(ArchiveTest, LeftoverCopyBesideAnEncryptedArchiveGoes) {
  { Archive archive = open(); }
  fs::path temp = path();
  temp.replace_extension("db.encrypting");
  std::ofstream(temp) << "x";
  { Archive archive = open(); }
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(ArchiveTest, ShortFileIsNeitherNewNorPlain) {
  fs::create_directories(path().parent_path());
  std::ofstream(path()) << "SQLite";
  EXPECT_FALSE(is_plain_sqlite_file(path()));
  EXPECT_FALSE(Archive::open(path(), store()));
  EXPECT_EQ(velmora_test::read_file(path()), "SQLite");
}

struct KeyCase {
  const char* name;
  std::vector<std::uint8_t> secret;  // empty: the entry is deleted
  const char* message;
};

TEST_F(ArchiveTest, ABadOrMissingKeyIsAClearErrorAndTheFileIsNeverRewritten) {
  const KeyCase cases[] = {
      {"wrong key", std::vector<std::uint8_t>(32, 0x5a), "The archive could not be unlocked with its OS keyring key"},
      {"short key", std::vector<std::uint8_t>(31, 1), "The archive key in the OS keyring is invalid"},
      {"no entry",
       {},
       "The archive is encrypted but its OS keyring key is missing. Restore the original keyring; the archive has not "
       "been changed"},
  };
  {
    Archive archive = open();
    ASSERT_THAT(archive.ensure_chat("1@s.whatsapp.net", "One"), testing::IsOk());
  }
  const auto user = *archive_key::entry_user_name(path());
  auto good = store().read(archive_key::kServiceName, user);
  ASSERT_TRUE(good);
  const std::string before = file_hash(path());
  for (const auto& c : cases) {
    if (c.secret.empty()) {
      ASSERT_TRUE(store().remove(archive_key::kServiceName, user));
    } else {
      ASSERT_TRUE(store().write(archive_key::kServiceName, user, c.secret));
    }
    auto opened = Archive::open(path(), store());
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().message(), c.message) << c.name;
    EXPECT_EQ(file_hash(path()), before) << c.name;
    EXPECT_FALSE(fs::exists(path().string() + "-wal") && fs::file_size(path().string() + "-wal") > 0) << c.name;
    auto entry = store().read(archive_key::kServiceName, user);
    if (c.secret.empty()) {
      EXPECT_FALSE(entry) << "no new key is made while an encrypted archive exists";
    } else {
      EXPECT_EQ(*entry, c.secret) << c.name;
    }
  }
  ASSERT_TRUE(store().write(archive_key::kServiceName, user, *good));
  EXPECT_TRUE(Archive::open(path(), store()));
}

TEST_F(ArchiveTest, WithoutASecretServiceTheArchiveDoesNotOpen) {
  velmora_test::EmptySessionBus bus;
  ASSERT_TRUE(bus.running());
  auto opened = Archive::open(path(), store());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "Unlock your OS keyring and restart Velmora");
  EXPECT_FALSE(fs::exists(path())) << "nothing is created without a key";
}

TEST_F(ArchiveTest, BasicStoreKeepsTheKeyInAPrivateFileBesideTheArchive) {
  auto basic = make_key_store(KeyStorage::BasicFile, path());
  {
    auto opened = Archive::open(path(), *basic);
    ASSERT_THAT(opened, testing::IsOk());
  }
  const fs::path key_file = path().parent_path() / (*archive_key::entry_user_name(path()) + ".key");
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::file_size(key_file), 32u);
  EXPECT_TRUE(Archive::open(path(), *make_key_store(KeyStorage::BasicFile, path())));
}

TEST(ArchiveKeyLiteral, IsTheRawKeyAndSaltInLowercaseHex) {
  ArchiveKey key;
  for (std::size_t i = 0; i < 32; ++i) key.bytes[i] = static_cast<std::uint8_t>(i * 8);
  for (std::size_t i = 0; i < 16; ++i) key.salt[i] = static_cast<std::uint8_t>(0xf0 + i);
  const KeyText literal = archive_key::sql_literal(key);
  ASSERT_EQ(literal.text().size(), 99u);
  EXPECT_EQ(literal.text().substr(0, 8), "x'000810");
  EXPECT_EQ(literal.text().substr(64, 35), "f8f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff'");
}

TEST_F(ArchiveTest, AFailingStatementUndoesTheWholeBatch) {
  Archive archive = open();
  auto result = archive.in_batch([&]() -> Result<void> {
    TRY(archive.ensure_chat("1@s.whatsapp.net", "One"));
    auto bad = archive.connection().execute_batch("INSERT INTO chats (id) VALUES ('2@s.whatsapp.net')");
    if (!bad) return std::unexpected(std::move(bad).error());
    return {};
  });
  EXPECT_FALSE(result);
  EXPECT_EQ(scalar(archive.connection(), "SELECT count(*) FROM chats"), 0);
}

}  // namespace
}  // namespace velmora::archive
