#include "orvalis/core/app_state_errors.h"

#include <fmt/format.h>

#include <charconv>

#include "zadazi/appstate/patch_name.h"

namespace orvalis::client {

namespace base = zadazi::base;

AppStateRequestError AppStateRequestError::invalid_request(std::string text) {
  AppStateRequestError e(Kind::InvalidRequest);
  e.payload_ = std::move(text);
  return e;
}

AppStateRequestError AppStateRequestError::internal(base::DynError error) {
  AppStateRequestError e(Kind::Internal);
  e.payload_ = std::move(error);
  return e;
}

std::string AppStateRequestError::message() const {
  switch (kind_) {
    case Kind::NoConnection:
      return "no usable connection for the app-state request";
    case Kind::InvalidRequest:
      return fmt::format("invalid app-state request: {}", std::get<std::string>(payload_));
    case Kind::Internal:
      break;
  }
  return std::get<base::DynError>(payload_).message();
}

std::string PatchSyncError::debug_string() const {
  switch (kind) {
    case Kind::Conflict:
      return fmt::format("Conflict {{ has_more: {} }}", has_more);
    case Kind::Fatal:
      return fmt::format("Fatal {{ code: {}, text: {} }}", code, base::quoted(text));
    case Kind::Retry:
      break;
  }
  return fmt::format("Retry {{ code: {}, text: {} }}", code, base::quoted(text));
}

std::expected<std::optional<PatchSyncError>, base::DynError> refused_collection(
    const zadazi::binary::Node& collection) {
  auto type = collection.attr_string_owned("type");
  if (!type || type->view() != "error") return std::nullopt;
  const auto* error = collection.child_by_tag("error");
  if (error == nullptr) return std::unexpected(base::make_error("missing <error> child"));
  PatchSyncError out;
  if (auto code = error->attr_string_owned("code")) {
    std::string_view c = code->view();
    std::from_chars(c.data(), c.data() + c.size(), out.code);
  }
  if (out.code == 409) {
    auto more = collection.attr_string_owned("has_more_patches");
    return PatchSyncError{PatchSyncError::Kind::Conflict, more && more->view() == "true", 0, {}};
  }
  if (auto text = error->attr_string_owned("text")) out.text = std::string(text->view());
  out.kind = out.code == 400 || out.code == 404 ? PatchSyncError::Kind::Fatal : PatchSyncError::Kind::Retry;
  return out;
}

base::DynError sync_reply_missing_sync() { return base::make_error("missing sync node in response"); }
base::DynError sync_reply_missing_collection() { return base::make_error("missing sync/collection"); }
base::DynError collection_missing_name() { return base::make_error("collection missing 'name' attribute"); }

std::string_view debug_string(SnapshotRecoveryRefusal r) noexcept {
  static constexpr std::string_view kNames[] = {"UnknownCollection", "BlockList", "TooManyRecords"};
  return kNames[static_cast<int>(r)];
}

std::optional<SnapshotRecoveryRefusal> snapshot_recovery_refusal(std::string_view collection) noexcept {
  using zadazi::appstate::WAPatchName;
  switch (zadazi::appstate::patch_name_from_name(collection)) {
    case WAPatchName::Unknown:
      return SnapshotRecoveryRefusal::UnknownCollection;
    case WAPatchName::CriticalBlock:
      return SnapshotRecoveryRefusal::BlockList;
    default:
      return std::nullopt;
  }
}

std::string_view debug_string(AppStateSyncOutcome o) noexcept {
  return o == AppStateSyncOutcome::Completed ? "Completed" : "Deferred";
}

std::string_view debug_string(CollectionWriterKind k) noexcept {
  return k == CollectionWriterKind::Sync ? "Sync" : "PatchSend";
}

std::string_view debug_string(ScopeLapse l) noexcept { return l == ScopeLapse::Retired ? "Retired" : "Expired"; }

}  // namespace orvalis::client
