// Integers modulo the prime order l of the Curve25519 base point (l = 2^252 + 27742317777372353535851937790883648493),
// held as 32 canonical little-endian bytes. Arithmetic runs in Montgomery form (radix 2^52, R = 2^260) in
// constant time; only `naf` branches on data and is meant for public values.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace zadazi::crypto {
class Sha512;
}

namespace zadazi::libsignal::curve {

struct Scalar {
  std::array<std::uint8_t, 32> bytes{};

  static Scalar zero() noexcept { return {}; }
  static Scalar one() noexcept {
    Scalar s;
    s.bytes[0] = 1;
    return s;
  }

  // Any 256-bit little-endian integer, reduced mod l.
  static Scalar from_bytes_reduced(std::span<const std::uint8_t, 32> b) noexcept;
  // A 512-bit little-endian integer (a SHA-512 digest), reduced mod l.
  static Scalar from_digest(std::span<const std::uint8_t, 64> digest) noexcept;
  // Finishes the running SHA-512 state and reduces its digest; the state starts over.
  static Scalar from_digest(crypto::Sha512& running) noexcept;

  // Whether the 32 bytes, read as an integer, are below l.
  static bool is_canonical(std::span<const std::uint8_t, 32> b) noexcept;

  static Scalar add(const Scalar& a, const Scalar& b) noexcept;
  static Scalar sub(const Scalar& a, const Scalar& b) noexcept;
  static Scalar mul(const Scalar& a, const Scalar& b) noexcept;
  static Scalar neg(const Scalar& a) noexcept;
  // Byte-wise masked choice: flag 1 picks b, 0 picks a.
  static Scalar select(std::uint8_t flag, const Scalar& a, const Scalar& b) noexcept;

  // 64 signed digits e_i with scalar = sum e_i 16^i; e0..e62 in [-8, 8).
  std::array<std::int8_t, 64> radix16_digits() const noexcept;
  // Width-w non-adjacent form over 256 positions (w in 2..8); variable time.
  std::array<std::int8_t, 256> naf(unsigned width) const noexcept;

  void wipe() noexcept;

  friend bool operator==(const Scalar&, const Scalar&) = default;
};

}  // namespace zadazi::libsignal::curve
