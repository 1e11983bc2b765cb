// The linked SQLCipher engine: raw-key encryption, wrong-key refusal and the extensions we rely on.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "x'2DD29CA851E7B56E4697B0E1F08507293D761A05CE4D1B628663F411A8086D99'";
constexpr const char* kOtherKey = "x'0000000000000000000000000000000000000000000000000000000000000001'";

class Db {
 public:
  explicit Db(const fs::path& path) { open_rc_ = sqlite3_open(path.c_str(), &db_); }
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  int open_rc() const { return open_rc_; }
  int exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    last_error_ = err ? err : "";
    sqlite3_free(err);
    return rc;
  }
  std::string scalar(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string out = "<error>";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      out = text ? reinterpret_cast<const char*>(text) : "<null>";
    } else {
      last_error_ = sqlite3_errmsg(db_);
    }
    sqlite3_finalize(stmt);
    return out;
  }
  const std::string& last_error() const { return last_error_; }

 private:
  sqlite3* db_ = nullptr;
  int open_rc_ = SQLITE_ERROR;
  std::string last_error_;
};

std::vector<char> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SqlcipherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmora-sqlcipher-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SqlcipherTest, IsSqlcipherOnModernSqlite) {
  Db db(dir_ / "v.db");
  ASSERT_EQ(db.open_rc(), SQLITE_OK);
  EXPECT_EQ(db.scalar("PRAGMA cipher_version"), "4.5.5 community");
  EXPECT_EQ(std::string(sqlite3_libversion()).substr(0, 4), "3.42");
  ASSERT_EQ(db.exec(std::string("PRAGMA key = \"") + kKey + "\";"), SQLITE_OK);
  EXPECT_EQ(db.scalar("PRAGMA cipher_provider"), "openssl");
}

TEST_F(SqlcipherTest, RawKeyRoundTripAndWrongKeyRefused) {
  const fs::path path = dir_ / "archive.db";
  {
    Db db(path);
    ASSERT_EQ(db.exec(std::string("PRAGMA key = \"") + kKey + "\";"), SQLITE_OK);
    ASSERT_EQ(db.exec("CREATE TABLE t(a TEXT); INSERT INTO t VALUES ('hello');"), SQLITE_OK) << db.last_error();
  }
  const auto bytes_before = read_file(path);
  ASSERT_GE(bytes_before.size(), 4096u);
  // The file is encrypted: no SQLite header and no plaintext.
  EXPECT_NE(std::string(bytes_before.begin(), bytes_before.begin() + 15), "SQLite format 3");
  EXPECT_EQ(std::string(bytes_before.begin(), bytes_before.end()).find("hello"), std::string::npos);

  {
    Db db(path);
    ASSERT_EQ(db.exec(std::string("PRAGMA key = \"") + kKey + "\";"), SQLITE_OK);
    EXPECT_EQ(db.scalar("SELECT a FROM t"), "hello");
  }
  {
    Db db(path);
    ASSERT_EQ(db.exec(std::string("PRAGMA key = \"") + kOtherKey + "\";"), SQLITE_OK);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master"), "<error>");
    EXPECT_EQ(db.last_error(), "file is not a database");
  }
  {
    Db db(path);  // no key at all
    EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master"), "<error>");
  }
  EXPECT_EQ(read_file(path), bytes_before) << "a refused key must leave the file untouched";
}

TEST_F(SqlcipherTest, ExtensionsAndVacuumInto) {
  Db db(dir_ / "x.db");
  ASSERT_EQ(db.exec(std::string("PRAGMA key = \"") + kKey + "\";"), SQLITE_OK);
  ASSERT_EQ(db.exec("CREATE VIRTUAL TABLE f USING fts5(body);"
                    "INSERT INTO f VALUES ('the quick brown fox'), ('lazy dogs sleep');"),
            SQLITE_OK)
      << db.last_error();
  EXPECT_EQ(db.scalar("SELECT body FROM f WHERE f MATCH 'quick'"), "the quick brown fox");

  ASSERT_EQ(db.exec("CREATE VIRTUAL TABLE r USING rtree(id, x0, x1, y0, y1);"
                    "INSERT INTO r VALUES (1, 0, 10, 0, 10), (2, 20, 30, 20, 30);"),
            SQLITE_OK)
      << db.last_error();
  EXPECT_EQ(db.scalar("SELECT id FROM r WHERE x0 <= 25 AND x1 >= 25 AND y0 <= 25 AND y1 >= 25"), "2");

  EXPECT_EQ(db.scalar("SELECT json_extract('{\"a\":{\"b\":[1,2,42]}}', '$.a.b[2]')"), "42");

  ASSERT_EQ(db.exec("CREATE TABLE u(k INTEGER PRIMARY KEY, v TEXT);"
                    "INSERT INTO u VALUES (1, 'a') ON CONFLICT(k) DO UPDATE SET v = excluded.v;"
                    "INSERT INTO u VALUES (1, 'b') ON CONFLICT(k) DO UPDATE SET v = excluded.v;"
                    "ALTER TABLE u ADD COLUMN w TEXT; ALTER TABLE u DROP COLUMN w;"),
            SQLITE_OK)
      << db.last_error();
  EXPECT_EQ(db.scalar("SELECT v FROM u WHERE k = 1"), "b");

  const fs::path copy = dir_ / "copy.db";
  ASSERT_EQ(db.exec("VACUUM INTO '" + copy.string() + "'"), SQLITE_OK) << db.last_error();
  Db reopened(copy);
  ASSERT_EQ(reopened.exec(std::string("PRAGMA key = \"") + kKey + "\";"), SQLITE_OK);
  EXPECT_EQ(reopened.scalar("SELECT v FROM u WHERE k = 1"), "b");
}

}  // namespace
