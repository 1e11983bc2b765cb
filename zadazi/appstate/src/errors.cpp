#include "zadazi/appstate/errors.h"

#include <fmt/format.h>

#include <array>

namespace zadazi::appstate {
namespace {

struct KindText {
  std::string_view name;
  std::string_view message;
};
constexpr std::array<KindText, 18> kKinds{{
    {"MissingPreviousSetValueOperation", "missing value MAC of previous SET operation"},
    {"MismatchingLTHash", "mismatching LTHash"},
    {"MismatchingContentMAC", "mismatching content MAC"},
    {"MismatchingIndexMAC", "mismatching index MAC"},
    {"KeyNotFound", "didn't find app state key"},
    {"MissingValueBlob", "missing value blob in record"},
    {"ValueBlobTooShort", "value blob too short (need at least 48 bytes for IV + MAC)"},
    {"DecryptionFailed", "decryption failed"},
    {"DecodeFailed", "failed to decode protobuf"},
    {"MissingIndexMAC", "missing index MAC in record"},
    {"MissingKeyId", "missing key ID in record"},
    {"SnapshotMACMismatch", "snapshot MAC mismatch"},
    {"SnapshotMACMissing", "snapshot MAC missing"},
    {"PatchSnapshotMACMismatch", "patch snapshot MAC mismatch"},
    {"PatchMACMismatch", "patch MAC mismatch"},
    {"PatchVersionMismatch", "patch version mismatch: expected {}, got {}"},
    {"DuplicateIndexInPatch", "duplicate index within a single patch"},
    {"UnsupportedSyncdOperation", "unsupported syncd operation {} in patch"},
}};

}  // namespace

std::string_view kind_name(AppStateError::Kind kind) noexcept { return kKinds[static_cast<std::size_t>(kind)].name; }

std::string AppStateError::message() const {
  switch (kind_) {
    // The table's texts of these two are their format strings.
    case Kind::PatchVersionMismatch:
      return fmt::format(fmt::runtime(kKinds[static_cast<std::size_t>(kind_)].message), expected_, got_);
    case Kind::UnsupportedSyncdOperation:
      return fmt::format(fmt::runtime(kKinds[static_cast<std::size_t>(kind_)].message), operation_);
    default:
      return std::string(kKinds[static_cast<std::size_t>(kind_)].message);
  }
}

std::string AppStateError::debug_string() const {
  switch (kind_) {
    case Kind::PatchVersionMismatch:
      return fmt::format("PatchVersionMismatch {{ expected: {}, got: {} }}", expected_, got_);
    case Kind::UnsupportedSyncdOperation:
      return fmt::format("UnsupportedSyncdOperation({})", operation_);
    default:
      return std::string(kind_name(kind_));
  }
}

std::string HashState::debug_string() const {
  std::string hex;
  hex.reserve(hash.size() * 2);
  for (std::uint8_t b : hash) hex += fmt::format("{:02x}", b);
  return fmt::format(
      "HashState {{ version: {}, hash: {}, index_value_map: {} entries, mac_mismatch_fatal: {}, bootstrapped: {} }}",
      version, hex, index_value_map.size(), mac_mismatch_fatal, bootstrapped);
}

std::string CommittedMutationsError::debug_string() const {
  std::string out;
  base::DebugStruct(out, "CommittedMutationsError")
      .field("mutations", fmt::format("{}", mutations.size()))
      .field("state", state.debug_string())
      .field("collection", debug_name(collection))
      .field("source", source.debug_string())
      .finish();
  return out;
}

std::string_view name_text(AppStateNamedError::Name name) noexcept {
  switch (name) {
    case AppStateNamedError::Name::SyncdFatalError:
      return "SyncdFatalError";
    case AppStateNamedError::Name::TypeError:
      return "TypeError";
    case AppStateNamedError::Name::DecodeError:
      break;
  }
  return "DecodeError";
}

std::string AppStateNamedError::debug_string() const {
  std::string out;
  std::string quoted_code = code ? base::quoted(*code) : std::string();
  std::string code_text;
  base::append_optional_debug(code_text, code ? &quoted_code : nullptr);
  base::DebugStruct(out, name_text(name)).field("code", code_text).field("message", base::quoted(text)).finish();
  return out;
}

}  // namespace zadazi::appstate
