#include "orvalis/core/failures.h"

#include <fmt/format.h>

#include "platform/log/log.h"
#include "zadazi/base/redaction.h"

namespace orvalis::client {

namespace base = zadazi::base;

// Every function here runs only on its failure path.

base::DynError lid_pn_batch_not_persisted(base::ErrorRef store) {
  return base::make_error("persisting LID-PN mapping batch: {}", store.message());
}

base::DynError lid_pn_mapping_not_persisted(base::ErrorRef store) {
  return base::make_error("persisting LID-PN mapping: {}", store.message());
}

base::DynError hosted_identity_bad_address() {
  return base::make_error("invalid stored Signal address during hosted identity recovery");
}

base::DynError device_list_refresh_failed(const zadazi::binary::Jid& contact, base::DynError failure) {
  std::string text =
      fmt::format("ADV device-list refresh for {}: {:#}", zadazi::binary::redacted_jid(contact.parts()), failure);
  return base::add_context(std::move(text), std::move(failure));
}

base::DynError http_request_failed(std::string_view url, const base::DynError& failure) {
  return base::make_error("HTTP request to {} failed: {}", url, failure.message());
}

base::DynError participant_hash_not_utf8(std::string_view utf8_error_debug) {
  return base::make_error("phash is not valid utf-8: {}", utf8_error_debug);
}

base::DynError patch_unmarshal_failed(base::ErrorRef decode_failure) {
  return base::make_error("failed to unmarshal patch: {}", decode_failure.message());
}

base::DynError history_sync_queue_unavailable() { return base::make_error("history sync work queue is unavailable"); }

base::DynError recovery_record_unreadable_index(std::size_t record, std::string_view collection,
                                                std::string_view json_error) {
  return base::make_error("recovery record {} of {} has an unreadable index: {}", record, collection, json_error);
}

base::DynError snapshot_recovery_bad_lthash(std::string_view collection, std::size_t length) {
  return base::make_error("snapshot recovery for {} carries a {}-byte ltHash, not 128", collection, length);
}

base::DynError recovery_connection_timed_out() {
  return base::make_error("timed out waiting for an authenticated recovery connection");
}

base::DynError recovery_connection_unusable(SupervisionState state) {
  return base::make_error("snapshot recovery connection is {}", debug_string(state));
}

std::expected<void, base::DynError> app_state_key_requests_outcome(std::size_t failed, std::size_t asked,
                                                                   const std::vector<std::string>& reasons) {
  if (failed == 0) return {};
  if (failed >= asked) {
    return std::unexpected(base::make_error("app-state key request failed for all {} peer device(s): {}", asked,
                                            fmt::join(reasons, ", ")));
  }
  platform::log::warn("orvalis::client::app_state", "App-state key request failed for {}/{} peer device(s): {}", failed,
                      asked, fmt::join(reasons, ", "));
  return {};
}

void log_snapshot_recovery_refused(std::string_view collection, SnapshotRecoveryRefusal refusal) {
  platform::log::warn("Client/AppState", "Refusing snapshot recovery for {}: {}", collection, debug_string(refusal));
}

base::DynError sender_key_distribution_incomplete(std::size_t encrypted, std::size_t required) {
  return base::make_error("sender-key distribution encrypted {} of {} required targets", encrypted, required);
}

}  // namespace orvalis::client
