#include "orvalis/store/store_error.h"

#include <fmt/core.h>

#include <utility>

namespace orvalis::store {
namespace {

class TextCause final : public ErrorCause {
 public:
  TextCause(std::string message, SharedCause source) : message_(std::move(message)), source_(std::move(source)) {}
  std::string message() const override { return message_; }
  std::string debug() const override {
    return source_ ? fmt::format("\"{}\" <- {}", message_, source_->debug()) : fmt::format("\"{}\"", message_);
  }
  const ErrorCause* source() const noexcept override { return source_.get(); }

 private:
  std::string message_;
  SharedCause source_;
};

std::string debug_of(const SharedCause& cause) { return cause ? cause->debug() : std::string("None"); }

}  // namespace

SharedCause text_cause(std::string message, SharedCause source) {
  return std::make_shared<TextCause>(std::move(message), std::move(source));
}

std::string error_chain(const ErrorCause& e) {
  std::string out = e.message();
  for (const ErrorCause* next = e.source(); next != nullptr; next = next->source()) {
    out += ": ";
    out += next->message();
  }
  return out;
}

std::string InvalidMessageSecret::message() const {
  return fmt::format("message secret must be 32 bytes, got {}", actual_);
}
std::string InvalidMessageSecret::debug() const {
  return fmt::format("InvalidMessageSecret {{ actual: {} }}", actual_);
}

std::string invalid_message_secret_text(std::uint64_t actual) { return InvalidMessageSecret(actual).message(); }

zadazi::base::ErrorRef as_error_ref(const ErrorCause& e) noexcept {
  if (const auto* store = dynamic_cast<const StoreError*>(&e)) return zadazi::base::ErrorRef::of(*store);
  if (const auto* secret = dynamic_cast<const InvalidMessageSecret*>(&e)) return zadazi::base::ErrorRef::of(*secret);
  return zadazi::base::ErrorRef::of(e);
}

zadazi::base::ErrorRef error_source(const ErrorCause& e) noexcept {
  const ErrorCause* next = e.source();
  return next != nullptr ? as_error_ref(*next) : zadazi::base::ErrorRef();
}

StoreError StoreError::io(SharedCause cause) { return StoreError(Kind::Io, {}, 0, std::move(cause)); }
StoreError StoreError::serialization(SharedCause cause) {
  return StoreError(Kind::Serialization, {}, 0, std::move(cause));
}
StoreError StoreError::validation(std::string text) { return StoreError(Kind::Validation, std::move(text), 0, {}); }
StoreError StoreError::invalid_message_secret(std::uint64_t actual) {
  return StoreError(Kind::InvalidMessageSecret, {}, static_cast<std::int64_t>(actual),
                    std::make_shared<const InvalidMessageSecret>(actual));
}
StoreError StoreError::connection(SharedCause cause) { return StoreError(Kind::Connection, {}, 0, std::move(cause)); }
StoreError StoreError::database(SharedCause cause) { return StoreError(Kind::Database, {}, 0, std::move(cause)); }
StoreError StoreError::retries_exhausted(std::string op, std::uint32_t attempts, SharedCause last) {
  return StoreError(Kind::RetriesExhausted, std::move(op), attempts, std::move(last));
}
StoreError StoreError::migration(SharedCause cause) { return StoreError(Kind::Migration, {}, 0, std::move(cause)); }
StoreError StoreError::invalid_config(std::string text) {
  return StoreError(Kind::InvalidConfig, std::move(text), 0, {});
}
StoreError StoreError::device_not_found(std::int32_t device_id) {
  return StoreError(Kind::DeviceNotFound, {}, device_id, {});
}

std::string StoreError::message() const {
  switch (kind_) {
    case Kind::Io:
      return "I/O error";
    case Kind::Serialization:
      return "serialization/deserialization error";
    case Kind::Validation:
      return "data validation failed: " + text_;
    case Kind::InvalidMessageSecret:
      return "invalid stored message secret: " + invalid_message_secret_text(actual());
    case Kind::Connection:
      return "database connection error";
    case Kind::Database:
      return "database operation error";
    case Kind::RetriesExhausted:
      return fmt::format("database operation '{}' exhausted retries after {} attempts", text_, attempts());
    case Kind::Migration:
      return "migration error";
    case Kind::InvalidConfig:
      return "store configuration is invalid: " + text_;
    case Kind::DeviceNotFound:
      return fmt::format("device with ID {} not found", device_id());
  }
  return "unknown store error";
}

std::string StoreError::debug() const {
  switch (kind_) {
    case Kind::Validation:
    case Kind::InvalidConfig:
      return fmt::format("{}(\"{}\")", kind_name(kind_), text_);
    case Kind::InvalidMessageSecret:
      return "InvalidMessageSecret(" + cause_->debug() + ")";
    case Kind::RetriesExhausted:
      return fmt::format("RetriesExhausted {{ op: \"{}\", attempts: {}, source: {} }}", text_, attempts(),
                         debug_of(cause_));
    case Kind::DeviceNotFound:
      return fmt::format("DeviceNotFound({})", device_id());
    default:
      return fmt::format("{}({})", kind_name(kind_), debug_of(cause_));
  }
}

const ErrorCause* StoreError::source() const noexcept { return cause_.get(); }

std::string_view kind_name(StoreError::Kind kind) noexcept {
  switch (kind) {
    case StoreError::Kind::Io:
      return "Io";
    case StoreError::Kind::Serialization:
      return "Serialization";
    case StoreError::Kind::Validation:
      return "Validation";
    case StoreError::Kind::InvalidMessageSecret:
      return "InvalidMessageSecret";
    case StoreError::Kind::Connection:
      return "Connection";
    case StoreError::Kind::Database:
      return "Database";
    case StoreError::Kind::RetriesExhausted:
      return "RetriesExhausted";
    case StoreError::Kind::Migration:
      return "Migration";
    case StoreError::Kind::InvalidConfig:
      return "InvalidConfig";
    case StoreError::Kind::DeviceNotFound:
      return "DeviceNotFound";
  }
  return "Unknown";
}

std::string KeyStoreError::message() const {
  switch (kind_) {
    case Kind::KeyNotFound:
      return "app state key not found: " + std::get<std::string>(payload_);
    case Kind::Store:
      return "store error";
    case Kind::Other:
      return std::get<zadazi::base::DynError>(payload_).message();
  }
  return {};
}

std::string KeyStoreError::debug_string() const {
  std::string out;
  switch (kind_) {
    case Kind::KeyNotFound:
      zadazi::base::append_debug_tuple(out, "KeyNotFound", zadazi::base::quoted(std::get<std::string>(payload_)));
      break;
    case Kind::Store:
      zadazi::base::append_debug_tuple(out, "Store", std::get<StoreError>(payload_).debug());
      break;
    case Kind::Other:
      zadazi::base::append_debug_tuple(out, "Other",
                                       zadazi::base::redacted_error_text(std::get<zadazi::base::DynError>(payload_)));
      break;
  }
  return out;
}

zadazi::base::ErrorRef KeyStoreError::source() const noexcept {
  switch (kind_) {
    case Kind::Store:
      return as_error_ref(std::get<StoreError>(payload_));
    case Kind::Other:
      return std::get<zadazi::base::DynError>(payload_).view();
    case Kind::KeyNotFound:
      break;
  }
  return {};
}

}  // namespace orvalis::store
