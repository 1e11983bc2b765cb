// The transaction manager: depth and savepoints, COMMIT and ROLLBACK failures, and the broken state.
// Failures of BEGIN, COMMIT and ROLLBACK are made real with an authorizer that refuses the statement.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "orvalis/sqlite_storage/sql/connection.h"
#include "orvalis/sqlite_storage/testing/temp_dir.h"

namespace orvalis::sqlite_storage::sql {
namespace {

using testing::kTestKey;
using testing::TempDir;

// Refuses the transaction statements named in `denied` ("BEGIN", "COMMIT", "ROLLBACK").
struct Refuser {
  std::set<std::string> denied;
  static int callback(void* self, int action, const char* a, const char*, const char*, const char*) {
    if (action != SQLITE_TRANSACTION || a == nullptr) return SQLITE_OK;
    return static_cast<Refuser*>(self)->denied.contains(a) ? SQLITE_DENY : SQLITE_OK;
  }
  void install(Connection& conn) { sqlite3_set_authorizer(conn.handle(), &Refuser::callback, this); }
};

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = Connection::open(dir_.file("tx.db"), {.create = true, .key = RawKey(kTestKey)});
    ASSERT_TRUE(conn.has_value());
    conn_.emplace(std::move(*conn));
    ASSERT_TRUE(c().execute_batch("CREATE TABLE t (v INTEGER PRIMARY KEY)").has_value());
  }
  Connection& c() { return *conn_; }
  std::int64_t count() {
    auto s = c().prepare("SELECT count(*) FROM t");
    EXPECT_TRUE(s->step().value());
    return s->row().i64(0).value();
  }
  std::expected<std::int64_t, Error> insert(int v) {
    auto s = c().cached("INSERT INTO t (v) VALUES (?)");
    if (!s) return std::unexpected(s.error());
    return (*s)->bind_i32(v).execute();
  }

  TempDir dir_;
  std::optional<Connection> conn_;
  Refuser refuser_;
};

TEST_F(TransactionTest, SavepointsNestAndRollBackOnlyTheirOwnLevel) {
  ASSERT_TRUE(c().begin().has_value());
  ASSERT_TRUE(insert(1).has_value());
  ASSERT_TRUE(c().begin().has_value());
  EXPECT_EQ(c().transaction_depth(), 2u);
  ASSERT_TRUE(insert(2).has_value());
  ASSERT_TRUE(c().rollback().has_value());
  EXPECT_EQ(c().transaction_depth(), 1u);
  ASSERT_TRUE(c().begin().has_value());
  ASSERT_TRUE(insert(3).has_value());
  ASSERT_TRUE(c().commit().has_value());
  ASSERT_TRUE(c().commit().has_value());
  EXPECT_EQ(c().transaction_depth(), 0u);
  EXPECT_FALSE(c().in_transaction());
  EXPECT_EQ(count(), 2);
}

TEST_F(TransactionTest, PerItemBatchWhoseThirdItemFailsLeavesNothing) {
  ASSERT_TRUE(insert(3).has_value());
  ASSERT_TRUE(c().begin().has_value());
  ASSERT_TRUE(insert(1).has_value());
  ASSERT_TRUE(insert(2).has_value());
  auto third = insert(3);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().classify(), ErrorClass::UniqueViolation);
  EXPECT_TRUE(third.error().is_constraint_violation());
  ASSERT_TRUE(c().rollback().has_value());
  EXPECT_EQ(count(), 1);
}

TEST_F(TransactionTest, FailedCommitRollsBackAndLeavesTheConnectionReusable) {
  // A deferred foreign key that is still violated makes COMMIT fail while the transaction stays open.
  ASSERT_TRUE(c().execute_batch("PRAGMA foreign_keys = ON; CREATE TABLE child (p INTEGER REFERENCES t(v) "
                                "DEFERRABLE INITIALLY DEFERRED)")
                  .has_value());
  ASSERT_TRUE(c().begin().has_value());
  ASSERT_TRUE(c().execute_batch("INSERT INTO child VALUES (42)").has_value());
  auto commit = c().commit();
  ASSERT_FALSE(commit.has_value());
  EXPECT_EQ(commit.error().classify(), ErrorClass::ForeignKeyViolation);
  EXPECT_FALSE(c().in_transaction());
  EXPECT_FALSE(c().broken());
  ASSERT_TRUE(c().begin().has_value());
  ASSERT_TRUE(insert(5).has_value());
  ASSERT_TRUE(c().commit().has_value());
  EXPECT_EQ(count(), 1);
}

TEST_F(TransactionTest, FailedRollbackBreaksTheManager) {
  refuser_.install(c());
  ASSERT_TRUE(c().begin().has_value());
  ASSERT_TRUE(insert(1).has_value());
  refuser_.denied = {"ROLLBACK"};
  auto rollback = c().rollback();
  ASSERT_FALSE(rollback.has_value());
  EXPECT_EQ(rollback.error().kind(), ErrorKind::Engine);
  EXPECT_TRUE(c().broken());
  refuser_.denied.clear();
  for (auto r : {c().begin(), c().begin_immediate(), c().commit(), c().rollback()}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "transaction manager is broken");
  }
  EXPECT_TRUE(c().in_transaction()) << "the engine's transaction is still open; a pool must close this connection";
}

TEST_F(TransactionTest, CommitAndRollbackBothFailingCarryBothErrors) {
  refuser_.install(c());
  ASSERT_TRUE(c().begin().has_value());
  refuser_.denied = {"COMMIT", "ROLLBACK"};
  auto commit = c().commit();
  ASSERT_FALSE(commit.has_value());
  EXPECT_EQ(commit.error().kind(), ErrorKind::RollbackOnCommit);
  ASSERT_NE(commit.error().rollback_error(), nullptr);
  ASSERT_NE(commit.error().commit_error(), nullptr);
  EXPECT_EQ(commit.error().commit_error()->classify(), ErrorClass::Other);
  EXPECT_TRUE(c().broken());
}

TEST_F(TransactionTest, FailedBeginLeavesTheDepthAsItWas) {
  refuser_.install(c());
  refuser_.denied = {"BEGIN"};
  auto begin = c().begin();
  ASSERT_FALSE(begin.has_value());
  EXPECT_EQ(c().transaction_depth(), 0u);
  EXPECT_FALSE(c().broken());
}

TEST_F(TransactionTest, ImmediateOnAnOpenConnectionFailsWithoutRunningAStatement) {
  ASSERT_TRUE(c().begin().has_value());
  refuser_.install(c());
  refuser_.denied = {"BEGIN"};  // would fail differently if BEGIN IMMEDIATE were run
  auto immediate = c().begin_immediate();
  ASSERT_FALSE(immediate.has_value());
  EXPECT_EQ(immediate.error().kind(), ErrorKind::Transaction);
  EXPECT_EQ(c().transaction_depth(), 1u);
  refuser_.denied.clear();
  EXPECT_TRUE(c().commit().has_value());
}

TEST_F(TransactionTest, CommitOrRollbackOutsideATransactionIsRefused) {
  EXPECT_EQ(c().commit().error().kind(), ErrorKind::Transaction);
  EXPECT_EQ(c().rollback().error().kind(), ErrorKind::Transaction);
}

}  // namespace
}  // namespace orvalis::sqlite_storage::sql
