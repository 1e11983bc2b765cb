#include "orvalis/sqlite_storage/sql/error.h"

#include <fmt/core.h>
#include <sqlite3.h>

#include <utility>

namespace orvalis::sqlite_storage::sql {

Error Error::engine(int extended_code, std::string message) {
  return Error(ErrorKind::Engine, extended_code, std::move(message));
}

Error Error::parameter_count(int expected, int provided) {
  return Error(ErrorKind::ParameterCount, 0,
               fmt::format("prepared statement expected a different number of parameters than provided: "
                           "Expected {}, provided: {}",
                           expected, provided));
}

Error Error::conversion(std::string text) { return Error(ErrorKind::Conversion, 0, std::move(text)); }

Error Error::not_found() { return Error(ErrorKind::NotFound, 0, "Record not found"); }

Error Error::transaction(std::string text) { return Error(ErrorKind::Transaction, 0, std::move(text)); }

Error Error::rollback_on_commit(Error rollback, Error commit) {
  Error out(ErrorKind::RollbackOnCommit, 0,
            fmt::format("rollback after a failed commit failed: {} (commit: {})", rollback.message(), commit.message()));
  out.pair_ = std::make_shared<const std::pair<Error, Error>>(std::move(rollback), std::move(commit));
  return out;
}

ErrorClass Error::classify() const noexcept {
  if (kind_ != ErrorKind::Engine) return ErrorClass::None;
  switch (extended_code_) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      return ErrorClass::UniqueViolation;
    case SQLITE_CONSTRAINT_FOREIGNKEY:
      return ErrorClass::ForeignKeyViolation;
    case SQLITE_CONSTRAINT_NOTNULL:
      return ErrorClass::NotNullViolation;
    case SQLITE_CONSTRAINT_CHECK:
      return ErrorClass::CheckViolation;
    default:
      break;
  }
  switch (code()) {
    case SQLITE_BUSY:
      return ErrorClass::Busy;
    case SQLITE_LOCKED:
      return ErrorClass::Locked;
    case SQLITE_CONSTRAINT:
      return ErrorClass::OtherConstraint;
    case SQLITE_NOTADB:
      return ErrorClass::NotADatabase;
    case SQLITE_CORRUPT:
      return ErrorClass::Corrupt;
    case SQLITE_READONLY:
      return ErrorClass::ReadOnly;
    case SQLITE_CANTOPEN:
      return ErrorClass::CantOpen;
    case SQLITE_FULL:
      return ErrorClass::Full;
    case SQLITE_IOERR:
      return ErrorClass::IoError;
    case SQLITE_INTERRUPT:
      return ErrorClass::Interrupted;
    case SQLITE_MISUSE:
      return ErrorClass::Misuse;
    default:
      return ErrorClass::Other;
  }
}

bool Error::is_constraint_violation() const noexcept {
  switch (classify()) {
    case ErrorClass::UniqueViolation:
    case ErrorClass::ForeignKeyViolation:
    case ErrorClass::NotNullViolation:
    case ErrorClass::CheckViolation:
      return true;
    default:
      return false;
  }
}

std::string Error::debug() const {
  switch (kind_) {
    case ErrorKind::Engine:
      return fmt::format("DatabaseError({}, {}, \"{}\")", class_name(classify()), extended_code_, message_);
    case ErrorKind::ParameterCount:
      return fmt::format("ParameterCount(\"{}\")", message_);
    case ErrorKind::Conversion:
      return fmt::format("Conversion(\"{}\")", message_);
    case ErrorKind::NotFound:
      return "NotFound";
    case ErrorKind::Transaction:
      return fmt::format("Transaction(\"{}\")", message_);
    case ErrorKind::RollbackOnCommit:
      return fmt::format("RollbackErrorOnCommit {{ rollback_error: {}, commit_error: {} }}", pair_->first.debug(),
                         pair_->second.debug());
  }
  return message_;
}

std::string_view class_name(ErrorClass c) noexcept {
  switch (c) {
    case ErrorClass::None:
      return "None";
    case ErrorClass::Busy:
      return "Busy";
    case ErrorClass::Locked:
      return "Locked";
    case ErrorClass::UniqueViolation:
      return "UniqueViolation";
    case ErrorClass::ForeignKeyViolation:
      return "ForeignKeyViolation";
    case ErrorClass::NotNullViolation:
      return "NotNullViolation";
    case ErrorClass::CheckViolation:
      return "CheckViolation";
    case ErrorClass::OtherConstraint:
      return "OtherConstraint";
    case ErrorClass::NotADatabase:
      return "NotADatabase";
    case ErrorClass::Corrupt:
      return "Corrupt";
    case ErrorClass::ReadOnly:
      return "ReadOnly";
    case ErrorClass::CantOpen:
      return "CantOpen";
    case ErrorClass::Full:
      return "Full";
    case ErrorClass::IoError:
      return "IoError";
    case ErrorClass::Interrupted:
      return "Interrupted";
    case ErrorClass::Misuse:
      return "Misuse";
    case ErrorClass::Other:
      return "Other";
  }
  return "Other";
}

}  // namespace orvalis::sqlite_storage::sql
