// Curve25519 operations the key types need, behind one small seam over the engine's curve library.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace zadazi::keys::curve {

// Clamps a copy of the scalar (byte 0 AND 0xF8, byte 31 AND 0x3F OR 0x40) in place.
void clamp(std::span<std::uint8_t, 32> scalar) noexcept;

// The X25519 public key (u-coordinate of scalar × base point) of a 32-byte private key, clamped first.
[[nodiscard]] std::array<std::uint8_t, 32> public_from_private(std::span<const std::uint8_t, 32> private_key) noexcept;

}  // namespace zadazi::keys::curve
