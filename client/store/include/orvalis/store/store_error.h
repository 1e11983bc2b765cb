// Failures of the protocol store. Every store operation answers a value or a StoreError; a StoreError has
// one fixed English message per kind and may carry the failure that caused it (a database error, an I/O
// error, a pool time-out, or another StoreError), so that a log can walk the whole chain of causes.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "zadazi/base/dyn_error.h"
#include "zadazi/base/error.h"

namespace orvalis::store {

// One link of a chain of failures: its own text, a diagnostic form, and the failure it came from.
class ErrorCause {
 public:
  virtual ~ErrorCause() = default;
  [[nodiscard]] virtual std::string message() const = 0;
  [[nodiscard]] virtual std::string debug() const { return message(); }
  // The failure this one wraps, or null; it lives as long as this one.
  [[nodiscard]] virtual const ErrorCause* source() const noexcept { return nullptr; }
};
using SharedCause = std::shared_ptr<const ErrorCause>;

// A cause that is only a text (an I/O or pool failure, a reader's message), with an optional source.
[[nodiscard]] SharedCause text_cause(std::string message, SharedCause source = nullptr);

// "first: second: third": the message of `e` and of every source behind it.
[[nodiscard]] std::string error_chain(const ErrorCause& e);

// A message secret stored or loaded with a length other than 32 bytes.
class InvalidMessageSecret final : public ErrorCause {
 public:
  explicit InvalidMessageSecret(std::uint64_t actual) noexcept : actual_(actual) {}
  [[nodiscard]] std::uint64_t actual() const noexcept { return actual_; }
  // "message secret must be 32 bytes, got {}"
  [[nodiscard]] std::string message() const override;
  // InvalidMessageSecret { actual: 16 }
  [[nodiscard]] std::string debug() const override;

 private:
  std::uint64_t actual_;
};

class [[nodiscard]] StoreError final : public ErrorCause {
 public:
  // Declaration order is part of the contract.
  enum class Kind : std::uint8_t {
    Io,
    Serialization,
    Validation,
    InvalidMessageSecret,
    Connection,
    Database,
    RetriesExhausted,
    Migration,
    InvalidConfig,
    DeviceNotFound,
  };

  static StoreError io(SharedCause cause);
  static StoreError serialization(SharedCause cause);
  static StoreError validation(std::string text);
  // A stored message secret whose length is not 32.
  static StoreError invalid_message_secret(std::uint64_t actual);
  static StoreError invalid_message_secret(InvalidMessageSecret e) { return invalid_message_secret(e.actual()); }
  static StoreError connection(SharedCause cause);
  static StoreError database(SharedCause cause);
  static StoreError retries_exhausted(std::string op, std::uint32_t attempts, SharedCause last);
  static StoreError migration(SharedCause cause);
  static StoreError invalid_config(std::string text);
  static StoreError device_not_found(std::int32_t device_id);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The validation or configuration text, or the op label of RetriesExhausted.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] std::uint32_t attempts() const noexcept { return static_cast<std::uint32_t>(number_); }
  [[nodiscard]] std::uint64_t actual() const noexcept { return static_cast<std::uint64_t>(number_); }
  [[nodiscard]] std::int32_t device_id() const noexcept { return static_cast<std::int32_t>(number_); }
  [[nodiscard]] const SharedCause& cause() const noexcept { return cause_; }

  // "database operation error", "data validation failed: <text>", ...
  [[nodiscard]] std::string message() const override;
  // The kind's name with its payload, e.g. RetriesExhausted { op: "x", attempts: 6, source: ... }.
  [[nodiscard]] std::string debug() const override;
  [[nodiscard]] const ErrorCause* source() const noexcept override;

  // Same kind and same message (sources are not compared).
  friend bool operator==(const StoreError& a, const StoreError& b) {
    return a.kind_ == b.kind_ && a.message() == b.message();
  }
  friend std::ostream& operator<<(std::ostream& os, const StoreError& e) { return os << e.message(); }

 private:
  StoreError(Kind kind, std::string text, std::int64_t number, SharedCause cause)
      : kind_(kind), number_(number), text_(std::move(text)), cause_(std::move(cause)) {}

  Kind kind_;
  std::int64_t number_ = 0;
  std::string text_;
  SharedCause cause_;
};

// The text of a stored message secret of the wrong length: "message secret must be 32 bytes, got <n>".
[[nodiscard]] std::string invalid_message_secret_text(std::uint64_t actual);

[[nodiscard]] std::string_view kind_name(StoreError::Kind kind) noexcept;

// The store's failures seen through the tree's error interface, so that they convert into DynError and a
// chain walk goes on through their causes: a cause that is a StoreError or an InvalidMessageSecret is seen
// as that type (find_in_chain finds it), any other as an ErrorCause.
[[nodiscard]] zadazi::base::ErrorRef as_error_ref(const ErrorCause& e) noexcept;
[[nodiscard]] zadazi::base::ErrorRef error_source(const ErrorCause& e) noexcept;
[[nodiscard]] inline std::string debug_string(const ErrorCause& e) { return e.debug(); }

// The failure of the app-state key lookup.
class KeyStoreError {
 public:
  enum class Kind : std::uint8_t { KeyNotFound, Store, Other };

  // `key` names the key that was asked for.
  static KeyStoreError key_not_found(std::string key) { return KeyStoreError(Kind::KeyNotFound, std::move(key)); }
  KeyStoreError(StoreError e) : kind_(Kind::Store), payload_(std::move(e)) {}              // NOLINT: conversion
  KeyStoreError(zadazi::base::DynError e) : kind_(Kind::Other), payload_(std::move(e)) {}  // NOLINT: conversion

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const StoreError* store_error() const noexcept { return std::get_if<StoreError>(&payload_); }

  // "app state key not found: {}", "store error" (the store's message only as the next link), the DynError's.
  [[nodiscard]] std::string message() const;
  // KeyNotFound("..."), Store(<the store error's debug form>), Other(<log-safe text>)
  [[nodiscard]] std::string debug_string() const;
  [[nodiscard]] zadazi::base::ErrorRef source() const noexcept;

 private:
  KeyStoreError(Kind kind, std::string key) : kind_(kind), payload_(std::move(key)) {}
  Kind kind_;
  std::variant<std::string, StoreError, zadazi::base::DynError> payload_;
};

}  // namespace orvalis::store
