// Failures of the SQL layer: errors reported by the engine (classified from SQLite's extended result code)
// and the layer's own (a wrong number of bound values, a column that cannot be read as asked, a query that
// must yield a row and yields none, a transaction request the connection's state refuses).
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace orvalis::sqlite_storage::sql {

enum class ErrorKind : std::uint8_t {
  Engine,            // reported by SQLite
  ParameterCount,    // the values bound do not match the statement's parameters; the statement did not run
  Conversion,        // a column could not be read as the caller asked
  NotFound,          // a query that must yield a row yielded none
  Transaction,       // the transaction manager refused the request (none open, one open, broken)
  RollbackOnCommit,  // COMMIT failed and the ROLLBACK after it failed too
};

// What an engine error means, from its extended result code.
enum class ErrorClass : std::uint8_t {
  None,  // not an engine error
  Busy,
  Locked,
  UniqueViolation,  // UNIQUE and PRIMARY KEY constraints
  ForeignKeyViolation,
  NotNullViolation,
  CheckViolation,
  OtherConstraint,
  NotADatabase,  // also what a wrong encryption key looks like
  Corrupt,
  ReadOnly,
  CantOpen,
  Full,
  IoError,
  Interrupted,
  Misuse,
  Other,
};

class [[nodiscard]] Error {
 public:
  // An engine failure; `extended_code` is SQLite's extended result code.
  static Error engine(int extended_code, std::string message);
  static Error parameter_count(int expected, int provided);
  static Error conversion(std::string text);
  static Error not_found();
  static Error transaction(std::string text);
  static Error rollback_on_commit(Error rollback, Error commit);

  [[nodiscard]] ErrorKind kind() const noexcept { return kind_; }
  // SQLite's primary and extended result codes (0 for the layer's own errors).
  [[nodiscard]] int code() const noexcept { return extended_code_ & 0xff; }
  [[nodiscard]] int extended_code() const noexcept { return extended_code_; }
  [[nodiscard]] ErrorClass classify() const noexcept;
  // Unique, primary-key, foreign-key, not-null and check violations.
  [[nodiscard]] bool is_constraint_violation() const noexcept;
  // The display text: SQLite's message for engine errors ("database is locked"), the layer's otherwise.
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] std::string debug() const;
  // For RollbackOnCommit: the two failures.
  [[nodiscard]] const Error* rollback_error() const noexcept { return pair_ ? &pair_->first : nullptr; }
  [[nodiscard]] const Error* commit_error() const noexcept { return pair_ ? &pair_->second : nullptr; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.extended_code_ == b.extended_code_ && a.message_ == b.message_;
  }
  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message_; }

 private:
  Error(ErrorKind kind, int extended_code, std::string message)
      : kind_(kind), extended_code_(extended_code), message_(std::move(message)) {}
  ErrorKind kind_;
  int extended_code_ = 0;
  std::string message_;
  std::shared_ptr<const std::pair<Error, Error>> pair_;
};

[[nodiscard]] std::string_view class_name(ErrorClass c) noexcept;

}  // namespace orvalis::sqlite_storage::sql
