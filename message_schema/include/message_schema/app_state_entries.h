// Decode and encode entries of the app-state records: patches, snapshots, external mutations, snapshot-recovery
// payloads, the plaintext of one mutation and the stored status-privacy value. Every decode starts from a value
// with every field absent and runs with the usual limits (depth 100, 32 MiB of list elements); it returns the
// record or the first decode error, never a partly filled record.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "message_schema/app_state_patch.schema.h"
#include "message_schema/runtime.h"

namespace message_schema {

struct SyncActionPayload;
struct SyncActionValue;
struct StatusPrivacyAction;

// One patch of a sync response.
[[nodiscard]] std::expected<SyncdPatch, DecodeError> decode_app_state_payload(Input bytes);
[[nodiscard]] std::expected<SyncdSnapshot, DecodeError> decode_app_state_snapshot(Input bytes);
// The downloaded blob of a patch's external mutations: its mutations in input order.
[[nodiscard]] std::expected<std::vector<SyncdMutation>, DecodeError> decode_external_mutations(Input bytes);
[[nodiscard]] std::expected<SyncdSnapshotRecovery, DecodeError> decode_snapshot_recovery_payload(Input bytes);

// The plaintext of one mutation.
[[nodiscard]] std::expected<SyncActionPayload, DecodeError> decode_sync_action_payload(Input bytes);
// Writes index, value, an empty padding and the version (sign-extended): all four fields, always, in one
// allocation of the exact size.
[[nodiscard]] Output encode_sync_action_payload(std::span<const std::uint8_t> index, const SyncActionValue& value,
                                                std::int32_t version);

[[nodiscard]] std::expected<StatusPrivacyAction, DecodeError> decode_status_privacy_action(Input bytes);

}  // namespace message_schema
