// App-state synchronisation: the application's requests of collections (AppStateRequestError), the
// server's refusal of a collection (PatchSyncError), the client's own refusal of a snapshot recovery
// (SnapshotRecoveryRefusal), and the small states that the sync's log lines name.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/node.h"

namespace orvalis::client {

class AppStateRequestError {
 public:
  enum class Kind : std::uint8_t { NoConnection, InvalidRequest, Internal };

  static AppStateRequestError no_connection() { return AppStateRequestError(Kind::NoConnection); }
  static AppStateRequestError invalid_request(std::string text);
  static AppStateRequestError internal(zadazi::base::DynError error);

  Kind kind() const noexcept { return kind_; }
  // Written out only through its message.
  std::string message() const;

 private:
  explicit AppStateRequestError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::variant<std::monostate, std::string, zadazi::base::DynError> payload_;
};

struct PatchSyncError {
  enum class Kind : std::uint8_t { Conflict, Fatal, Retry };
  Kind kind = Kind::Retry;
  bool has_more = false;   // Conflict
  std::uint16_t code = 0;  // Fatal, Retry
  std::string text;        // Fatal, Retry

  // Conflict { has_more: true }, Fatal { code: 404, text: "..." }
  std::string debug_string() const;
  friend bool operator==(const PatchSyncError&, const PatchSyncError&) = default;
};

// A collection of a sync reply whose type is "error": its <error> child's code decides (400 and 404:
// Fatal; 409: Conflict with "has_more_patches"; anything else: Retry). None when the collection is not
// refused; "missing <error> child" when a refused collection has none.
[[nodiscard]] std::expected<std::optional<PatchSyncError>, zadazi::base::DynError> refused_collection(
    const zadazi::binary::Node& collection);

// The other failures of reading a sync reply.
[[nodiscard]] zadazi::base::DynError sync_reply_missing_sync();        // "missing sync node in response"
[[nodiscard]] zadazi::base::DynError sync_reply_missing_collection();  // "missing sync/collection"
[[nodiscard]] zadazi::base::DynError collection_missing_name();        // "collection missing 'name' attribute"

enum class SnapshotRecoveryRefusal : std::uint8_t { UnknownCollection, BlockList, TooManyRecords };
[[nodiscard]] std::string_view debug_string(SnapshotRecoveryRefusal r) noexcept;
// The check before a collection's snapshot recovery: a name that is no collection, or the block list.
[[nodiscard]] std::optional<SnapshotRecoveryRefusal> snapshot_recovery_refusal(std::string_view collection) noexcept;

enum class AppStateSyncOutcome : std::uint8_t { Completed, Deferred };
[[nodiscard]] std::string_view debug_string(AppStateSyncOutcome o) noexcept;

enum class CollectionWriterKind : std::uint8_t { Sync, PatchSend };
[[nodiscard]] std::string_view debug_string(CollectionWriterKind k) noexcept;

// Why a processing scope no longer holds: the connection generation moved on (tested first), or the
// scope's deadline has passed.
enum class ScopeLapse : std::uint8_t { Retired, Expired };
[[nodiscard]] std::string_view debug_string(ScopeLapse l) noexcept;

struct ProcessingScope {
  std::uint64_t generation = 0;
  std::optional<std::int64_t> deadline;  // on the client's clock

  [[nodiscard]] std::optional<ScopeLapse> lapse(std::uint64_t current_generation, std::int64_t now) const noexcept {
    if (current_generation != generation) return ScopeLapse::Retired;
    if (deadline && now >= *deadline) return ScopeLapse::Expired;
    return std::nullopt;
  }
};

}  // namespace orvalis::client
