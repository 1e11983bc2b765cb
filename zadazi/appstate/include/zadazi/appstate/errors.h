// Failures of app-state patch and snapshot processing: AppStateError (verification and decoding),
// CommittedMutationsError (a failure after some mutations were committed) and AppStateNamedError (the
// processor's named errors: SyncdFatalError, TypeError, DecodeError).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zadazi/appstate/hash_state.h"
#include "zadazi/appstate/mutation.h"
#include "zadazi/appstate/patch_name.h"
#include "zadazi/base/dyn_error.h"

namespace zadazi::appstate {

class AppStateError {
 public:
  enum class Kind : std::uint32_t {
    MissingPreviousSetValueOperation,
    MismatchingLTHash,
    MismatchingContentMAC,
    MismatchingIndexMAC,
    KeyNotFound,
    MissingValueBlob,
    ValueBlobTooShort,
    DecryptionFailed,
    DecodeFailed,
    MissingIndexMAC,
    MissingKeyId,
    SnapshotMACMismatch,
    SnapshotMACMissing,
    PatchSnapshotMACMismatch,
    PatchMACMismatch,
    PatchVersionMismatch,
    DuplicateIndexInPatch,
    UnsupportedSyncdOperation,
  };

  // The kinds without fields.
  constexpr AppStateError(Kind kind) noexcept : kind_(kind) {}  // NOLINT: implicit on purpose
  static constexpr AppStateError patch_version_mismatch(std::uint64_t expected, std::uint64_t got) noexcept {
    AppStateError e(Kind::PatchVersionMismatch);
    e.expected_ = expected;
    e.got_ = got;
    return e;
  }
  static constexpr AppStateError unsupported_syncd_operation(std::int32_t operation) noexcept {
    AppStateError e(Kind::UnsupportedSyncdOperation);
    e.operation_ = operation;
    return e;
  }

  Kind kind() const noexcept { return kind_; }
  std::uint64_t expected() const noexcept { return expected_; }
  std::uint64_t got() const noexcept { return got_; }
  std::int32_t operation() const noexcept { return operation_; }

  std::string message() const;
  std::string debug_string() const;
  friend bool operator==(const AppStateError&, const AppStateError&) = default;

 private:
  Kind kind_;
  std::uint64_t expected_ = 0;
  std::uint64_t got_ = 0;
  std::int32_t operation_ = 0;
};

std::string_view kind_name(AppStateError::Kind kind) noexcept;

struct CommittedMutationsError {
  std::vector<Mutation> mutations;  // committed before the failure, in order
  HashState state;
  WAPatchName collection = WAPatchName::Unknown;
  base::DynError source;

  // Exactly the inner failure's plain message; the count and collection appear only in the debug form.
  std::string message() const { return source.message(); }
  std::string debug_string() const;
};
// The error interface names the wrapped failure `source`; the field of the same name holds it.
inline base::ErrorRef error_source(const CommittedMutationsError& e) noexcept { return e.source.view(); }

struct AppStateNamedError {
  enum class Name : std::uint8_t { SyncdFatalError, TypeError, DecodeError };
  Name name = Name::SyncdFatalError;
  std::optional<std::string> code;  // e.g. "MISSING_PATCH_MAC"
  std::string text;

  std::string message() const { return text; }
  // SyncdFatalError { code: Some("MISSING_PATCH_MAC"), message: "..." }
  std::string debug_string() const;
};

std::string_view name_text(AppStateNamedError::Name name) noexcept;

}  // namespace zadazi::appstate
