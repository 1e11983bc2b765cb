// The checks a collection's records pass before they are downloaded, decrypted and applied: a patch, one
// mutation, a snapshot and an external blob reference, each for the fields the rest of the pipeline needs.
// Every test for an absent field is a presence test (a present but empty byte field passes); the only
// number test is the 2^53 limit of a version. The first failing test ends a check with its error.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "message_schema/app_state_patch.schema.h"
#include "message_schema/external_blob.schema.h"

namespace zadazi::appstate {

class ValidationError {
 public:
  // "SyncdFatalError" with an upper-case metric, else "TypeError", "Error" or "DecodeError" without one.
  static ValidationError fatal(std::string_view metric);
  static ValidationError of_class(std::string_view cls, std::string message);

  [[nodiscard]] std::string_view class_name() const noexcept { return class_; }
  [[nodiscard]] const std::optional<std::string>& metric() const noexcept { return metric_; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  // "<class>: <message>".
  [[nodiscard]] std::string display() const;
  // ValidationError { class: "...", metric: Some("...") | None, message: "..." }.
  [[nodiscard]] std::string debug() const;
  friend std::ostream& operator<<(std::ostream& os, const ValidationError& e) { return os << e.display(); }

 private:
  ValidationError(std::string_view cls, std::optional<std::string> metric, std::string message)
      : class_(cls), metric_(std::move(metric)), message_(std::move(message)) {}
  std::string_view class_;
  std::optional<std::string> metric_;
  std::string message_;
};

using ValidationResult = std::expected<void, std::unique_ptr<ValidationError>>;

inline constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

// Success carries the decoded debug record of a patch that has client debug data.
[[nodiscard]] std::expected<std::optional<message_schema::ClientDebugData>, std::unique_ptr<ValidationError>>
validate_patch(const message_schema::SyncdPatch& patch, std::string_view collection);
[[nodiscard]] ValidationResult validate_mutation(const message_schema::SyncdMutation& mutation,
                                                 std::string_view collection);
[[nodiscard]] ValidationResult validate_snapshot(const message_schema::SyncdSnapshot& snapshot,
                                                 std::string_view collection);
// The three parts of a snapshot's check, for callers that apply them in their own order: the version's
// 2^53 limit (the version must be present), the MAC and key id, and one record.
[[nodiscard]] ValidationResult validate_snapshot_version(const message_schema::SyncdSnapshot& snapshot,
                                                         std::string_view collection);
[[nodiscard]] ValidationResult validate_snapshot_mac_and_key(const message_schema::SyncdSnapshot& snapshot,
                                                             std::string_view collection);
[[nodiscard]] ValidationResult validate_snapshot_record(const message_schema::SyncdRecord& record,
                                                        std::string_view collection);
[[nodiscard]] ValidationResult validate_external_blob_reference(const message_schema::ExternalBlobReference& reference,
                                                                std::string_view collection);

// Counted in UTF-16 code units: a character outside the basic plane counts 2 (the length a text has in the
// checks' value model).
[[nodiscard]] std::size_t utf16_length(std::string_view utf8) noexcept;

}  // namespace zadazi::appstate
