// The RAII layer on real keyed SQLCipher files: value mapping, the parameter-count check, the statement
// cache, keys, and the bounded blob reader.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "orvalis/sqlite_storage/sql/connection.h"
#include "orvalis/sqlite_storage/sql/query.h"
#include "orvalis/sqlite_storage/testing/temp_dir.h"

namespace orvalis::sqlite_storage::sql {
namespace {

using testing::kOtherKey;
using testing::kTestKey;
using testing::TempDir;

Connection open_keyed(const std::string& path, const std::array<std::uint8_t, 32>& key = kTestKey) {
  auto conn = Connection::open(path, {.create = true, .key = RawKey(key)});
  EXPECT_TRUE(conn.has_value()) << conn.error();
  return std::move(*conn);
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_.emplace(open_keyed(dir_.file("t.db")));
    ASSERT_TRUE(conn_->execute_batch("CREATE TABLE t (i INTEGER, b BLOB, s TEXT, f BOOLEAN)").has_value());
  }
  Connection& conn() { return *conn_; }

  TempDir dir_;
  std::optional<Connection> conn_;
};

TEST_F(ConnectionTest, ValuesRoundTripUnderTheMappingRules) {
  auto insert = conn().prepare("INSERT INTO t (i, b, s, f) VALUES (?, ?, ?, ?)");
  ASSERT_TRUE(insert.has_value());
  const std::vector<std::uint8_t> empty;
  ASSERT_TRUE(insert->bind_i64(1LL << 40).bind_blob(empty).bind_text("héllo").bind_bool(true).execute().has_value());

  auto select = conn().prepare("SELECT i, b, s, f, typeof(b) FROM t");
  ASSERT_TRUE(select.has_value());
  ASSERT_TRUE(select->step().value());
  const Row row = select->row();
  EXPECT_EQ(row.i64(0).value(), 1LL << 40);
  EXPECT_EQ(row.i32(0).value(), 0) << "a wider value reads as its low 32 bits";
  // An empty byte string is an empty blob, never NULL.
  EXPECT_EQ(row.blob(1).value(), empty);
  EXPECT_EQ(row.opt_blob(1).value(), std::optional<std::vector<std::uint8_t>>(empty));
  EXPECT_EQ(row.text(4).value(), "blob");
  EXPECT_EQ(row.text(2).value(), "héllo");
  EXPECT_TRUE(row.boolean(3).value());
  EXPECT_EQ(row.i64(9).error().kind(), ErrorKind::Conversion);
}

TEST_F(ConnectionTest, NullsAndForeignBytesAreErrorsNotCrashes) {
  ASSERT_TRUE(conn().execute_batch("INSERT INTO t (i, b, s, f) VALUES (NULL, NULL, CAST(x'fffe' AS TEXT), 2)")
                  .has_value());
  auto select = conn().prepare("SELECT i, b, s, f FROM t");
  ASSERT_TRUE(select.has_value());
  ASSERT_TRUE(select->step().value());
  const Row row = select->row();
  EXPECT_EQ(row.i64(0).error().message(), "Unexpected null for non-null column");
  EXPECT_EQ(row.opt_i64(0).value(), std::nullopt);
  EXPECT_EQ(row.opt_text(1).value(), std::nullopt);
  EXPECT_EQ(row.text(2).error().kind(), ErrorKind::Conversion);
  EXPECT_TRUE(row.boolean(3).value()) << "a boolean holding 2 reads as true";
}

TEST_F(ConnectionTest, CollectDropsEverythingWhenOneRowFails) {
  ASSERT_TRUE(conn().execute_batch("INSERT INTO t (s) VALUES ('a'), ('b'), (CAST(x'c3' AS TEXT)), ('d')").has_value());
  auto select = conn().prepare("SELECT s FROM t ORDER BY rowid");
  ASSERT_TRUE(select.has_value());
  auto rows = select->collect([](const Row& r) { return r.text(0); });
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().kind(), ErrorKind::Conversion);
}

TEST_F(ConnectionTest, WrongNumberOfBoundValuesFailsBeforeRunning) {
  struct Case {
    int values;
    std::string message;
  };
  const std::vector<Case> cases = {
      {1, "prepared statement expected a different number of parameters than provided: Expected 2, provided: 1"},
      {3, "prepared statement expected a different number of parameters than provided: Expected 2, provided: 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    auto insert = conn().cached("INSERT INTO t (i, s) VALUES (?, ?)");
    ASSERT_TRUE(insert.has_value());
    for (int i = 0; i < c.values; ++i) (*insert)->bind_i32(i);
    auto run = (*insert)->execute();
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().kind(), ErrorKind::ParameterCount);
    EXPECT_EQ(run.error().message(), c.message);
  }
  auto count = conn().prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count->step().value());
  EXPECT_EQ(count->row().i64(0).value(), 0) << "nothing ran";
}

TEST_F(ConnectionTest, CachedStatementsArePreparedOnceAndResetByTheirGuard) {
  for (int i = 0; i < 5; ++i) {
    auto insert = conn().cached("INSERT INTO t (i) VALUES (?)");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE((*insert)->bind_i32(i).execute().has_value());
  }
  EXPECT_EQ(conn().cached_count(), 1u);
  {
    auto select = conn().cached("SELECT i FROM t ORDER BY i");
    ASSERT_TRUE((*select)->step().value());  // left mid-way: the guard resets it
  }
  // A reset statement holds no read lock, so a write from another connection goes through.
  Connection other = open_keyed(dir_.file("t.db"));
  EXPECT_TRUE(other.execute_batch("INSERT INTO t (i) VALUES (99)").has_value());
  auto select = conn().cached("SELECT count(*) FROM t");
  ASSERT_TRUE((*select)->step().value());
  EXPECT_EQ((*select)->row().i64(0).value(), 6);
}

TEST_F(ConnectionTest, BoundedBlobReaderStopsAtItsLimit) {
  auto insert = conn().prepare("INSERT INTO t (i, b) VALUES (?, ?)");
  const std::vector<std::uint8_t> exact(1048576, 0xAB), over(1048577, 0xCD);
  ASSERT_TRUE(insert->bind_i32(1).bind_blob(exact).execute().has_value());
  insert->reset();
  ASSERT_TRUE(insert->bind_i32(2).bind_blob(over).execute().has_value());
  ASSERT_TRUE(conn().execute_batch("INSERT INTO t (i, b) VALUES (3, 'text'), (4, NULL)").has_value());

  auto select = conn().prepare("SELECT b FROM t ORDER BY i");
  const std::vector<BoundedBlob::State> expected = {BoundedBlob::State::Present, BoundedBlob::State::Oversized,
                                                    BoundedBlob::State::Oversized, BoundedBlob::State::Absent};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(select->step().value());
    auto blob = select->row().bounded_blob(0, 1048576);
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(blob->state, expected[i]);
    if (blob->state == BoundedBlob::State::Present) {
      EXPECT_EQ(blob->bytes, exact);
    } else {
      EXPECT_TRUE(blob->bytes.empty());
    }
  }
}

TEST(ConnectionKeyTest, KeyedFileRefusesWrongOrMissingKeyAndHoldsNoPlaintext) {
  TempDir dir;
  const std::string path = dir.file("k.db");
  {
    Connection conn = open_keyed(path);
    ASSERT_TRUE(conn.execute_batch("CREATE TABLE s (v TEXT); INSERT INTO s VALUES ('very-secret-marker')").has_value());
  }
  struct Case {
    const char* name;
    std::optional<RawKey> key;
    bool readable;
  };
  const std::vector<Case> cases = {
      {"right key", RawKey(kTestKey), true},
      {"wrong key", RawKey(kOtherKey), false},
      {"no key", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Connection::open(path, {.create = false, .key = c.key});
    ASSERT_TRUE(conn.has_value());
    auto read = conn->prepare("SELECT count(*) FROM sqlite_master");
    if (c.readable) {
      ASSERT_TRUE(read.has_value());
      EXPECT_TRUE(read->step().value());
    } else {
      const Error e = read.has_value() ? read->step().error() : read.error();
      EXPECT_EQ(e.classify(), ErrorClass::NotADatabase) << e.debug();
    }
  }
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find("very-secret-marker"), std::string::npos);
}

TEST(QueryTextTest, PlaceholderListsAndValuesRows) {
  EXPECT_EQ(placeholders(0), "");
  EXPECT_EQ(placeholders(3), "?, ?, ?");
  EXPECT_EQ(in_list("id", 0), "1=0");
  EXPECT_EQ(in_list("`prekeys`.`id`", 2), "`prekeys`.`id` IN (?, ?)");
  EXPECT_EQ(values_rows(2, 3), "(?, ?, ?), (?, ?, ?)");
}

TEST(QueryTextTest, ChunksCoverTheListInOrderAndStopAtTheFirstFailure) {
  struct Case {
    std::size_t items;
    std::vector<std::size_t> sizes;
  };
  const std::vector<Case> cases = {
      {0, {}}, {1, {1}}, {899, {899}}, {900, {900}}, {901, {900, 1}}, {1801, {900, 900, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items);
    std::vector<int> items(c.items);
    for (std::size_t i = 0; i < items.size(); ++i) items[i] = static_cast<int>(i);
    std::vector<std::size_t> sizes;
    int next = 0;
    auto r = for_each_chunk(std::span<const int>(items), 900, [&](std::span<const int> chunk) {
      sizes.push_back(chunk.size());
      for (int v : chunk) EXPECT_EQ(v, next++);
      return std::expected<void, int>();
    });
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(sizes, c.sizes);
  }
  std::vector<int> items(2000);
  int calls = 0;
  auto r = for_each_chunk(std::span<const int>(items), 900, [&](std::span<const int>) {
    ++calls;
    return calls == 2 ? std::expected<void, int>(std::unexpect, 7) : std::expected<void, int>();
  });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(r.error(), 7);
}

}  // namespace
}  // namespace orvalis::sqlite_storage::sql
