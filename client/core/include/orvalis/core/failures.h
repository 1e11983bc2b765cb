// The failure texts that the protocol client formats at the failure site, each made in one place: the
// store and caches, the device registry, the connect step, history and app-state sync, and the send
// path. Addresses are written in their log-safe form; an error described in a text is dropped after
// formatting unless the function keeps it as the source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "orvalis/core/app_state_errors.h"
#include "orvalis/core/connect_failure.h"
#include "zadazi/base/dyn_error.h"
#include "zadazi/binary/jid.h"

namespace orvalis::client {

// Contexts attached over a store failure, which stays the source.
inline constexpr zadazi::base::StaticText kFlushPrekeyWatermarkAfterMark =
    "failed to flush prekey watermark after mark";
inline constexpr zadazi::base::StaticText kUpdateDeviceList = "Failed to update device list in backend";
inline constexpr zadazi::base::StaticText kUpdateDeviceLists = "Failed to update device lists in backend";
// The steps of the signed pre-key rotation.
inline constexpr zadazi::base::StaticText kLoadRetainedSignedPreKeys = "failed to load retained signed pre-keys";
inline constexpr zadazi::base::StaticText kFlushRotatedSignedPreKey = "failed to flush rotated signed pre-key";
inline constexpr zadazi::base::StaticText kRetainOldSignedPreKey = "failed to retain old signed pre-key";
inline constexpr zadazi::base::StaticText kStageNewSignedPreKey = "failed to stage new signed pre-key";
inline constexpr zadazi::base::StaticText kFlushRotationBaseline = "failed to flush rotation baseline";
inline constexpr zadazi::base::StaticText kLoadStagedSignedPreKey = "failed to load staged signed pre-key";
// Over a Signal failure of the group send.
inline constexpr zadazi::base::StaticText kGroupEncryptFailed = "group encrypt failed";

// Store, caches and device registry. The store failures are described by their messages.
[[nodiscard]] zadazi::base::DynError lid_pn_batch_not_persisted(zadazi::base::ErrorRef store);
[[nodiscard]] zadazi::base::DynError lid_pn_mapping_not_persisted(zadazi::base::ErrorRef store);
[[nodiscard]] zadazi::base::DynError hosted_identity_bad_address();
// "ADV device-list refresh for {}: {:#}": an owned context over the refresh failure, which stays the source.
[[nodiscard]] zadazi::base::DynError device_list_refresh_failed(const zadazi::binary::Jid& contact,
                                                                zadazi::base::DynError failure);

// Connect step, history sync and app-state sync.
[[nodiscard]] zadazi::base::DynError http_request_failed(std::string_view url, const zadazi::base::DynError& failure);
[[nodiscard]] zadazi::base::DynError history_sync_queue_unavailable();
[[nodiscard]] zadazi::base::DynError recovery_record_unreadable_index(std::size_t record, std::string_view collection,
                                                                      std::string_view json_error);
[[nodiscard]] zadazi::base::DynError snapshot_recovery_bad_lthash(std::string_view collection, std::size_t length);
[[nodiscard]] zadazi::base::DynError recovery_connection_timed_out();
[[nodiscard]] zadazi::base::DynError recovery_connection_unusable(SupervisionState state);
// The outcome of asking the account's own devices for missing app-state keys: every request failed is a
// failure; some failed is a warning and success.
[[nodiscard]] std::expected<void, zadazi::base::DynError> app_state_key_requests_outcome(
    std::size_t failed, std::size_t asked, const std::vector<std::string>& reasons);
// "Refusing snapshot recovery for {}: {}" at warn level (the name as asked for).
void log_snapshot_recovery_refused(std::string_view collection, SnapshotRecoveryRefusal refusal);

// "phash is not valid utf-8: {}" (the UTF-8 error's debug form): the participant-list hash of a group send.
[[nodiscard]] zadazi::base::DynError participant_hash_not_utf8(std::string_view utf8_error_debug);
// "failed to unmarshal patch: {}" (the patch decoder's message): a patch of an app-state sync reply.
[[nodiscard]] zadazi::base::DynError patch_unmarshal_failed(zadazi::base::ErrorRef decode_failure);

// Send path: "sender-key distribution encrypted {} of {} required targets".
[[nodiscard]] zadazi::base::DynError sender_key_distribution_incomplete(std::size_t encrypted, std::size_t required);

}  // namespace orvalis::client
