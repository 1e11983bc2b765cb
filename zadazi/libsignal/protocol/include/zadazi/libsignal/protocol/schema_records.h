// The own pre-keys in the message schema's record messages, which the pre-key upload, the retry receipts
// and the store adapter exchange. The schema encoders write exactly the engine's stored pre-key forms, so
// a message is read back through the engine's strict decoders; a bad message is a typed error, never a
// partial record. This is the only engine header that pulls in generated schema code: include it only
// where the schema messages are needed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>

#include "message_schema/prekey_record.schema.h"
#include "zadazi/libsignal/protocol/codec.h"

namespace zadazi::libsignal::engine {

// The schema's generic encoder under the records' names: field 1 when present, then the keys (and the
// signature and the fixed64 timestamp when present) in field order.
[[nodiscard]] std::vector<std::uint8_t> encode_prekey_record(const message_schema::PreKeyRecordMessage& message);
[[nodiscard]] std::vector<std::uint8_t> encode_signed_prekey_record(
    const message_schema::SignedPreKeyRecordMessage& message);

[[nodiscard]] message_schema::PreKeyRecordMessage pre_key_to_schema(std::uint32_t id, const KeyPair& key_pair);
// Appends the stored pre-key record to `out`; no copy of the private key is left behind in freed memory.
void append_pre_key_record(std::uint32_t id, const KeyPair& key_pair, std::vector<std::uint8_t>& out);
// The timestamp is the whole seconds since 1970-01-01 00:00 UTC, 0 for earlier times.
[[nodiscard]] message_schema::SignedPreKeyRecordMessage signed_pre_key_to_schema(
    std::uint32_t id, const KeyPair& key_pair, const std::array<std::uint8_t, 64>& signature,
    std::chrono::system_clock::time_point created);

// Both consume the message and wipe its private key; failures are the decoders' errors.
[[nodiscard]] std::expected<PreKeyRecord, SignalProtocolError> pre_key_from_schema(
    message_schema::PreKeyRecordMessage message);
[[nodiscard]] std::expected<SignedPreKeyRecord, SignalProtocolError> signed_pre_key_from_schema(
    message_schema::SignedPreKeyRecordMessage message);

}  // namespace zadazi::libsignal::engine
