// Stored forms of the engine's records (sessions with their states, chains and stored keys, sender
// keys, pre-keys and signed pre-keys): a strict field-by-field decoder with size and field budgets, and
// exact-length encoders in a fixed field order. Loading repairs an unconfirmed counter reservation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "zadazi/libsignal/protocol/bytes.h"
#include "zadazi/libsignal/protocol/messages.h"
#include "zadazi/libsignal/protocol/record.h"
#include "zadazi/libsignal/protocol/sender.h"

namespace zadazi::libsignal::engine {

inline constexpr std::size_t kMaxStoredMessage = 128u * 1024 * 1024;
inline constexpr std::size_t kMaxStoredFields = 131072;

using StoredField = protocol::Field;
[[nodiscard]] std::expected<std::vector<StoredField>, EngineError> parse_stored_fields(ByteView bytes);

[[nodiscard]] std::expected<SessionRecord, EngineError> decode_session_record(
    ByteView bytes, const std::optional<ReservationToken>& loader_token);
[[nodiscard]] std::expected<PairwiseState, EngineError> decode_session_structure(ByteView bytes);
void encode_session_record(const SessionRecord& record, const std::optional<ReservationToken>& writer_token,
                           std::vector<std::uint8_t>& out);
void encode_session_structure(const PairwiseState& state, std::vector<std::uint8_t>& out);
[[nodiscard]] std::size_t session_structure_len(const PairwiseState& state);

[[nodiscard]] std::expected<SenderKeyRecord, EngineError> decode_sender_key_record(
    ByteView bytes, const std::optional<ReservationToken>& loader_token);
[[nodiscard]] std::vector<std::uint8_t> encode_sender_key_record(const SenderKeyRecord& record,
                                                                 const std::optional<ReservationToken>& writer_token);

struct PreKeyRecord {
  std::uint32_t id = 0;
  KeyPair key_pair;
};

struct SignedPreKeyRecord {
  std::uint32_t id = 0;
  KeyPair key_pair;
  std::array<std::uint8_t, 64> signature{};
  std::uint64_t timestamp = 0;
};

[[nodiscard]] std::expected<PreKeyRecord, EngineError> decode_pre_key_record(ByteView bytes);
[[nodiscard]] std::expected<SignedPreKeyRecord, EngineError> decode_signed_pre_key_record(ByteView bytes);
[[nodiscard]] std::vector<std::uint8_t> serialize_pre_key_record(const PreKeyRecord& record);
[[nodiscard]] std::vector<std::uint8_t> serialize_signed_pre_key_record(const SignedPreKeyRecord& record);

}  // namespace zadazi::libsignal::engine
