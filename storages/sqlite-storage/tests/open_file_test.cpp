// The file a store opens: folder names that look like URI syntax, files at the store's name that are no
// store (empty, cut short, garbage), and damage found at opening.
#include <fmt/core.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include "internal/paths.h"
#include "store_fixture.h"

namespace orvalis::sqlite_storage {
namespace {

using namespace testing;  // NOLINT
using store::StoreError;
namespace fs = std::filesystem;

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

std::string percent_encoded(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '?' || c == '#' || c == '%') {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

constexpr std::int64_t kNowMs = 1'900'000'000'000;

SqliteStoreConfig clocked_config() {
  SqliteStoreConfig config = test_config();
  config.unix_time_ms = [] { return kNowMs; };
  return config;
}

class OpenFileTest : public StoreTest {};

TEST_F(OpenFileTest, FolderNamesWithUriCharactersAreFileNames) {
  const std::vector<std::string> folders = {"a?b", "c#d", "e%41f", "g%2Fh", "%3F%23", "i?x=1#j"};
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    const std::string database = dir_.file(folder + "/session.db");
    auto store = open(clocked_config(), database);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->db_path(), database);
    EXPECT_EQ(mode_of(dir_.file(folder)), 0700u);
    ASSERT_TRUE(run(store->session_write("a@s.whatsapp.net.0", store::Bytes::copy_from("record"))).has_value());
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(database + suffix), 0600u) << suffix;

    auto stats = run(store->database_stats());
    ASSERT_TRUE(stats.has_value());
    ASSERT_TRUE(stats->wal_bytes.has_value());
    EXPECT_EQ(*stats->wal_bytes, fs::file_size(database + "-wal"));
    EXPECT_GT(*stats->wal_bytes, 0u);

    ASSERT_TRUE(run(store->create_snapshot("s", std::nullopt)).has_value());
    const std::string snapshot = fmt::format("session.db.snapshot-{}-s", kNowMs / 1000);
    EXPECT_EQ(names_in(dir_.file(folder)),
              (std::set<std::string>{"session.db", "session.db-wal", "session.db-shm", snapshot}));
    EXPECT_EQ(mode_of(dir_.file(folder + "/" + snapshot)), 0600u);
  }
  // Nothing was made anywhere but in the folders named.
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>(folders.begin(), folders.end()));
}

TEST_F(OpenFileTest, AnEncodedFileUriOpensTheFileItSpells) {
  const std::string file = dir_.file("k?l#m%n/session.db");
  auto store = open(test_config(), "file:" + percent_encoded(file));
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(run(store->session_write("a@s.whatsapp.net.0", store::Bytes::copy_from("record"))).has_value());
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(file + suffix), 0600u) << suffix;
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"k?l#m%n"}));
}

TEST(DatabaseLocationTest, WhereEachKindOfTextPutsTheFile) {
  struct Case {
    const char* text;
    const char* db_path;
    const char* open_name;
    const char* file;
  };
  const std::vector<Case> cases = {
      {"/srv/a?b/s.db", "/srv/a?b/s.db", "/srv/a?b/s.db", "/srv/a?b/s.db"},
      {"/srv/c#d/s.db", "/srv/c#d/s.db", "/srv/c#d/s.db", "/srv/c#d/s.db"},
      {"/srv/e%41f/s.db", "/srv/e%41f/s.db", "/srv/e%41f/s.db", "/srv/e%41f/s.db"},
      {"rel/s.db", "rel/s.db", "rel/s.db", "rel/s.db"},
      {"file:/srv/e%3Ff/s.db?cache=shared", "file:/srv/e%3Ff/s.db", "file:/srv/e%3Ff/s.db?cache=shared",
       "/srv/e?f/s.db"},
      {"file:///tmp/a%20b.db", "file:///tmp/a%20b.db", "file:///tmp/a%20b.db", "/tmp/a b.db"},
      {"file://localhost/tmp/e.db#x", "file://localhost/tmp/e.db", "file://localhost/tmp/e.db#x", "/tmp/e.db"},
      {"file:localhostx.db", "file:localhostx.db", "file:localhostx.db", "localhostx.db"},
      {"file:/tmp/%ff.db", "file:/tmp/%ff.db", "file:/tmp/%ff.db", "/tmp/\xff.db"},
      {"file:/tmp/100%.db", "file:/tmp/100%.db", "file:/tmp/100%.db", "/tmp/100%.db"},
      {"sqlite://data/a%41/s.db?mode=rwc", "data/a%41/s.db", "file:data/a%41/s.db?mode=rwc", "data/aA/s.db"},
      {"sqlite://sqlite:///abs/s.db", "/abs/s.db", "file:/abs/s.db", "/abs/s.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto location = sqlite_storage_internal::locate_database(c.text);
    ASSERT_TRUE(location.has_value());
    EXPECT_EQ(location->db_path, c.db_path);
    EXPECT_EQ(location->open_name, c.open_name);
    EXPECT_EQ(location->file_path, c.file);
  }
  EXPECT_EQ(sqlite_storage_internal::literal_file_name("file:x/s.db"), "./file:x/s.db");
  EXPECT_EQ(sqlite_storage_internal::literal_file_name("/srv/file:x"), "/srv/file:x");
}

TEST_F(OpenFileTest, ANewFileAppearsWholeAndAloneAtItsName) {
  auto store = open();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"session.db", "session.db-wal", "session.db-shm"}));
  EXPECT_GE(fs::file_size(path()), 4096u) << "the schema is in the file itself, not only in its log";
}

// A store of several pages, closed, with everything checkpointed into the main file.
std::string closed_store_bytes(StoreTest& t, const std::string& file) {
  {
    auto store = t.open(test_config(), file);
    EXPECT_NE(store, nullptr);
    if (store == nullptr) return {};
    for (int i = 0; i < 40; ++i) {
      EXPECT_TRUE(t.run(store->session_write(fmt::format("{}@s.whatsapp.net.0", i),
                                             store::Bytes::copy_from(std::string(1000, 'r'))))
                      .has_value());
    }
  }
  {
    auto conn = raw_connection(file);
    EXPECT_TRUE(conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);").has_value());
  }
  return file_bytes(file);
}

TEST_F(OpenFileTest, FilesAtTheNameThatAreNoStoreAreRefusedAndLeftAsTheyWere) {
  const std::string store_bytes = closed_store_bytes(*this, dir_.file("whole.db"));
  ASSERT_GT(store_bytes.size(), 8 * 4096u);
  struct Case {
    const char* name;
    std::string bytes;
    StoreError::Kind kind;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"empty", "", StoreError::Kind::Database, "is damaged (0 bytes, shorter than one page)"},
      {"one byte", "x", StoreError::Kind::Database, "is damaged (1 bytes, shorter than one page)"},
      {"cut inside its first page", store_bytes.substr(0, 1000), StoreError::Kind::Database, "is damaged"},
      {"cut after two pages", store_bytes.substr(0, 2 * 4096), StoreError::Kind::Database, "is damaged"},
      {"garbage", std::string(3 * 4096, '\x5a'), StoreError::Kind::InvalidConfig, "cannot be read with the given key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.file(std::string(c.name) + ".db");
    write_bytes(file, c.bytes);
    auto opened = try_open(test_config(), file);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), c.kind) << store::error_chain(opened.error());
    EXPECT_NE(store::error_chain(opened.error()).find(c.says), std::string::npos) << store::error_chain(opened.error());
    EXPECT_EQ(file_bytes(file), c.bytes) << "never written over";
    EXPECT_FALSE(fs::exists(file + "-wal"));
  }
}

TEST_F(OpenFileTest, DamageFoundAtOpeningIsReportedAsDamage) {
  const std::string store_bytes = closed_store_bytes(*this, dir_.file("whole.db"));
  const std::size_t pages = store_bytes.size() / 4096;
  ASSERT_GE(pages, 8u);
  struct Case {
    const char* name;
    std::size_t offset;  // of the flipped byte
  };
  const std::vector<Case> cases = {
      {"first page", 200},
      {"third page", 2 * 4096 + 200},
      {"last page", (pages - 1) * 4096 + 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = store_bytes;
    bytes[c.offset] = static_cast<char>(bytes[c.offset] ^ 0x40);
    const std::string file = dir_.file(std::string(c.name) + ".db");
    write_bytes(file, bytes);
    auto opened = try_open(test_config(), file);
    ASSERT_FALSE(opened.has_value());
    const std::string chain = store::error_chain(opened.error());
    EXPECT_EQ(opened.error().kind(), StoreError::Kind::Database) << chain;
    EXPECT_NE(chain.find(file + " is damaged"), std::string::npos) << chain;
    EXPECT_EQ(file_bytes(file), bytes);
  }
  // The whole file still opens: the check does not see damage where there is none.
  write_bytes(dir_.file("again.db"), store_bytes);
  EXPECT_NE(open(test_config(), dir_.file("again.db")), nullptr);
}

}  // namespace
}  // namespace orvalis::sqlite_storage
