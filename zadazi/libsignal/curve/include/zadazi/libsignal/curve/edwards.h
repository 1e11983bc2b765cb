// Points of the twisted Edwards curve -x^2 + y^2 = 1 + d x^2 y^2 birationally equivalent to Curve25519, with
// the constant-time fixed-base comb (`mul_base`, for secret scalars) and the variable-time a*A + b*B
// (`double_scalar_mul_base`, public inputs only), which runs a four-lane AVX2 path when the processor has it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "zadazi/libsignal/curve/field.h"
#include "zadazi/libsignal/curve/scalar.h"

namespace zadazi::libsignal::curve {

struct ProjectivePoint;
struct SumPoint;
struct PointAddend;
struct AffineAddend;

// Extended coordinates (X : Y : Z : T), x = X/Z, y = Y/Z, T = XY/Z.
struct EdwardsPoint {
  FieldElement X, Y, Z, T;

  static EdwardsPoint identity() noexcept {
    return {FieldElement::zero(), FieldElement::one(), FieldElement::one(), FieldElement::zero()};
  }
  static EdwardsPoint basepoint() noexcept;

  // Canonical y with the parity of x in bit 255.
  std::array<std::uint8_t, 32> compress() const noexcept;
  // RFC 8032 decoding; none for a y of p or more, or without a square root.
  static std::optional<EdwardsPoint> decompress(std::span<const std::uint8_t, 32> bytes) noexcept;
  // Image of a Montgomery u-coordinate with x's sign; none for u = -1 or no square root.
  static std::optional<EdwardsPoint> from_montgomery(std::span<const std::uint8_t, 32> u, std::uint8_t sign) noexcept;
  // u = (Z + Y) / (Z - Y), canonical.
  std::array<std::uint8_t, 32> to_montgomery_bytes() const noexcept;

  // Whether 8P is the identity (constant time).
  bool is_small_order() const noexcept;
  EdwardsPoint mul_by_pow2(unsigned k) const noexcept;
  EdwardsPoint negate() const noexcept { return {-X, Y, Z, -T}; }

  friend EdwardsPoint operator+(const EdwardsPoint& a, const EdwardsPoint& b) noexcept;
  friend EdwardsPoint operator-(const EdwardsPoint& a, const EdwardsPoint& b) noexcept;
  // Projective equality (constant time).
  friend bool operator==(const EdwardsPoint& a, const EdwardsPoint& b) noexcept;
};

// a*B in constant time.
EdwardsPoint mul_base(const Scalar& a) noexcept;

// a*A + b*B in variable time: the four-lane path when available and allowed, else the serial one.
EdwardsPoint double_scalar_mul_base(const Scalar& a, const EdwardsPoint& A, const Scalar& b) noexcept;
EdwardsPoint double_scalar_mul_base_serial(const Scalar& a, const EdwardsPoint& A, const Scalar& b) noexcept;
// The four-lane path itself; only to be called when `vector_path_supported()`.
EdwardsPoint double_scalar_mul_base_x4(const Scalar& a, const EdwardsPoint& A, const Scalar& b) noexcept;

// Whether the processor (and the OS) offer AVX2; tested once per process.
bool vector_path_supported() noexcept;
// Forces the serial path when false (process-wide switch; default true).
void set_vector_path_allowed(bool allowed) noexcept;
bool vector_path_in_use() noexcept;

}  // namespace zadazi::libsignal::curve
