// A store whose connections report their statements, with a raw connection to the same file for looking at
// rows and for planting triggers that make a chosen statement fail.
#pragma once

#include <optional>
#include <string>

#include "statement_log.h"
#include "store_fixture.h"

namespace orvalis::sqlite_storage::testing {

class OperationsTest : public StoreTest {
 protected:
  void SetUp() override {
    SqliteStoreConfig config = test_config();
    config.connection_init = log_.initialiser();
    store_ = open(std::move(config));
    ASSERT_NE(store_, nullptr);
    raw_.emplace(raw_connection(path()));
  }
  std::int64_t count(const std::string& sql) { return query_int(*raw_, sql); }
  std::string text_of(const std::string& sql) { return query_text(*raw_, sql); }
  void exec(const std::string& sql) { ASSERT_TRUE(raw_->execute_batch(sql).has_value()) << sql; }
  // Refuses the statement of `event` on `table` whose row matches `when`, so that a batch fails part-way.
  void refuse(const std::string& table, const std::string& when, const std::string& event = "INSERT") {
    exec("CREATE TRIGGER refuse_" + table + "_" + event + " BEFORE " + event + " ON " + table + " WHEN " + when +
         " BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  }

  StatementLog log_;
  std::shared_ptr<SqliteStore> store_;
  std::optional<sql::Connection> raw_;
};

}  // namespace orvalis::sqlite_storage::testing
