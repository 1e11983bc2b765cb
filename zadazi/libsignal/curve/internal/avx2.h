// Entry points of the four-lane AVX2 file. Only plain limb arrays cross this boundary, so that no inline
// function of the serial code is ever compiled with AVX2 instructions. Call only when AVX2 is available.
#pragma once

#include <cstdint>

namespace zadazi::libsignal::curve::avx2_internal {

// An extended point as radix-2^51 limbs: coordinates X, Y, Z, T.
struct PointLimbs {
  std::uint64_t c[4][5];
};

// a*A + b*B from the width-5 digits of a, the width-8 digits of b and the 64 odd multiples of B
// (B, 3B, ..., 127B) in extended coordinates; the multiples are read only on the first call.
PointLimbs double_scalar_mul(const std::int8_t* a_naf, const PointLimbs& a_point, const std::int8_t* b_naf,
                             const PointLimbs* basepoint_odd_multiples);

// Lanes of entry j (0..63) of the four-lane base table, as radix-2^51 limbs.
void basepoint_table_entry(int j, const PointLimbs* basepoint_odd_multiples, std::uint64_t lanes[4][5]);

}  // namespace zadazi::libsignal::curve::avx2_internal
