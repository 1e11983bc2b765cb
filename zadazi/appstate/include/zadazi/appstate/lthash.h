// The LT-hash of a collection: 64 little-endian 16-bit lanes summed modulo 65536, one 128-byte term per live
// value MAC (HKDF-SHA256 of the value MAC, info "WhatsApp Patch Integrity"). Adding a term and subtracting
// it restores the hash exactly; the sum does not depend on the order of the terms.
#pragma once

#include <zadazi/crypto/secret.h>

#include <array>
#include <cstdint>

namespace zadazi::appstate {

using LtHash = std::array<std::uint8_t, 128>;
enum class LtHashDirection : std::uint8_t { Add, Subtract };

[[nodiscard]] LtHash lthash_term(crypto::ByteView value_mac);
// Lane by lane, no carry from one lane to the next.
void lthash_combine(LtHash& hash, const LtHash& term, LtHashDirection direction) noexcept;
void lthash_apply(LtHash& hash, crypto::ByteView value_mac, LtHashDirection direction);

}  // namespace zadazi::appstate
