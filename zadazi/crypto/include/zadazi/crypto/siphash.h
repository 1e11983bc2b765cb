// SipHash-1-3 (one compression round, three finalisation rounds) with a caller-given 128-bit key: the keyed
// hash of the caches' maps and journals.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zadazi::crypto {

struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

[[nodiscard]] std::uint64_t siphash13(SipKey key, std::span<const std::uint8_t> bytes) noexcept;

// Hash of a text followed by the byte 0xFF (how texts are fed to keyed hashers, so that concatenations of
// adjacent fields cannot collide).
[[nodiscard]] std::uint64_t siphash13_text(SipKey key, std::string_view text) noexcept;

// A key drawn from the operating system's random source.
[[nodiscard]] SipKey random_sip_key();

}  // namespace zadazi::crypto
