// Records the statements every connection of a store runs (through its connection initialiser), with the
// number of parameters each declares, so tests can see how a batch was cut into statements.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orvalis/sqlite_storage/config.h"
#include "orvalis/sqlite_storage/sql/connection.h"

namespace orvalis::sqlite_storage::testing {

class StatementLog {
 public:
  struct Entry {
    std::string text;
    int parameters;
  };

  // An initialiser that makes every new connection report to this log.
  std::shared_ptr<const ConnectionInit> initialiser() {
    return std::make_shared<const ConnectionInit>([this](sql::Connection& conn) {
      sqlite3_trace_v2(conn.handle(), SQLITE_TRACE_STMT, &StatementLog::callback, this);
      return std::expected<void, std::string>();
    });
  }
  // The parameter counts of the statements run since the last call whose text begins with `prefix`.
  std::vector<int> take(std::string_view prefix) {
    std::lock_guard lock(mu_);
    std::vector<int> out;
    for (const auto& e : entries_) {
      if (e.text.starts_with(prefix)) out.push_back(e.parameters);
    }
    entries_.clear();
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  static int callback(unsigned, void* self, void* stmt, void* text) {
    auto* log = static_cast<StatementLog*>(self);
    const char* sql = static_cast<const char*>(text);
    if (sql == nullptr || sql[0] == '-') return 0;  // trigger bodies
    std::lock_guard lock(log->mu_);
    log->entries_.push_back(Entry{sql, sqlite3_bind_parameter_count(static_cast<sqlite3_stmt*>(stmt))});
    return 0;
  }
  std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace orvalis::sqlite_storage::testing
