// The payload of a collection the primary device sent back: a collection snapshot, plain or compressed
// (zlib, or gzip as some phones send it), inflated in 64 KiB steps under a 64 MiB cap so that a broken or
// hostile answer cannot exhaust memory. CPU-bound: run it on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "orvalis/appstate/restore.h"

namespace orvalis::appstate {

inline constexpr std::size_t kRecoveryPayloadLimit = 64ull << 20;

// The collection snapshot's fields as the restore reads them: the name, the version, the LT-hash, and per
// record its key id, value MAC and plaintext payload.
[[nodiscard]] std::expected<CollectionRecovery, std::string> inflate_snapshot_recovery_payload(
    std::span<const std::uint8_t> payload, bool compressed);

// The same encoding, for the phone's side of tests and for round trips.
[[nodiscard]] std::expected<CollectionRecovery, std::string> decode_snapshot_recovery(
    std::span<const std::uint8_t> bytes);

}  // namespace orvalis::appstate
