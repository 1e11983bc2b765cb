// The pairwise session record as the cache holds it: the engine's own record. The cache moves records
// between entries and callers, reads only their refresh mark (a reservation that must reach the store
// soon) and turns them into rows and back through a codec.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "zadazi/libsignal/protocol/record.h"
#include "zadazi/libsignal/protocol/sender.h"

namespace zadazi::store {

using SessionRecord = libsignal::engine::SessionRecord;
// Drawn anew for every cache (and every reset of it); rows carry it as their reservation token, so a row
// read back by a later run of the process counts as unconfirmed and has its sending chain repaired.
using InstanceId = libsignal::engine::ReservationToken;

struct SessionRowCodec {
  // Fails with the decoder's error text.
  std::expected<SessionRecord, std::string> (*decode)(std::span<const std::uint8_t> row, const InstanceId& instance);
  void (*encode)(const SessionRecord& record, const InstanceId& instance, std::vector<std::uint8_t>& out);
};

// The engine's stored form.
[[nodiscard]] const SessionRowCodec& engine_session_rows() noexcept;

using SenderKeyRecord = libsignal::engine::SenderKeyRecord;

struct SenderKeyRowCodec {
  // Fails with the decoder's error text.
  std::expected<SenderKeyRecord, std::string> (*decode)(std::span<const std::uint8_t> row,
                                                        const InstanceId& instance);
  void (*encode)(const SenderKeyRecord& record, const InstanceId& instance, std::vector<std::uint8_t>& out);
};

[[nodiscard]] const SenderKeyRowCodec& engine_sender_key_rows() noexcept;

}  // namespace zadazi::store
