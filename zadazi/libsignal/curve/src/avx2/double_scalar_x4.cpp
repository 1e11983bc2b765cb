// Four-lane double-scalar multiplication. This file alone is compiled with AVX2; it includes no header with
// inline code of the serial arithmetic and is entered only after the run-time processor check.
#include <immintrin.h>

#include <cstdint>
#include <cstdlib>

#include "internal/avx2.h"

namespace zadazi::libsignal::curve::avx2_internal {
namespace {

// Four field elements (lanes A, B, C, D) in radix 2^25.5: vector k holds limbs 2k and 2k+1 as the words
// (A2k, B2k, A2k+1, B2k+1, C2k, D2k, C2k+1, D2k+1).
struct FieldElementX4 {
  __m256i v[5];
};

constexpr int kLaneEven[4] = {0, 1, 4, 5};
constexpr int kLaneOdd[4] = {2, 3, 6, 7};

enum Lane : int { A = 1, B = 2, C = 4, D = 8 };

constexpr int blend_imm(int lanes) {
  return ((lanes & A) ? 0x05 : 0) | ((lanes & B) ? 0x0A : 0) | ((lanes & C) ? 0x50 : 0) | ((lanes & D) ? 0xA0 : 0);
}

// Lane i of the result is lane s_i of the input.
template <int s0, int s1, int s2, int s3>
inline FieldElementX4 shuffle(const FieldElementX4& f) {
  constexpr int src[4] = {s0, s1, s2, s3};
  int idx[8] = {};
  for (int lane = 0; lane < 4; ++lane) {
    idx[kLaneEven[lane]] = kLaneEven[src[lane]];
    idx[kLaneOdd[lane]] = kLaneOdd[src[lane]];
  }
  const __m256i perm = _mm256_setr_epi32(idx[0], idx[1], idx[2], idx[3], idx[4], idx[5], idx[6], idx[7]);
  FieldElementX4 r;
  for (int k = 0; k < 5; ++k) r.v[k] = _mm256_permutevar8x32_epi32(f.v[k], perm);
  return r;
}

// Lanes in `lanes` from b, the others from a.
template <int lanes>
inline FieldElementX4 blend(const FieldElementX4& a, const FieldElementX4& b) {
  FieldElementX4 r;
  for (int k = 0; k < 5; ++k) r.v[k] = _mm256_blend_epi32(a.v[k], b.v[k], blend_imm(lanes));
  return r;
}

inline FieldElementX4 zero4() {
  FieldElementX4 r;
  for (auto& v : r.v) v = _mm256_setzero_si256();
  return r;
}

inline FieldElementX4 operator+(const FieldElementX4& a, const FieldElementX4& b) {
  FieldElementX4 r;
  for (int k = 0; k < 5; ++k) r.v[k] = _mm256_add_epi32(a.v[k], b.v[k]);
  return r;
}

inline void unpack(const FieldElementX4& f, __m256i z[10]) {
  const __m256i zero = _mm256_setzero_si256();
  for (int k = 0; k < 5; ++k) {
    z[2 * k] = _mm256_unpacklo_epi32(f.v[k], zero);
    z[2 * k + 1] = _mm256_unpackhi_epi32(f.v[k], zero);
  }
}

inline FieldElementX4 pack(const __m256i z[10]) {
  FieldElementX4 r;
  for (int k = 0; k < 5; ++k)
    r.v[k] = _mm256_or_si256(_mm256_shuffle_epi32(z[2 * k], 0xD8), _mm256_shuffle_epi32(z[2 * k + 1], 0x8D));
  return r;
}

// Carries 64-bit limb sums (below 2^63) back into 26/25-bit limbs; the top carry re-enters limb 0 times 19.
// Two chains run interleaved (from limb 0 and from limb 4) to halve the latency.
template <int i>
inline void carry_step(__m256i z[10]) {
  constexpr int bits = (i % 2 == 0) ? 26 : 25;
  const __m256i mask = _mm256_set1_epi64x((std::int64_t{1} << bits) - 1);
  const __m256i c = _mm256_srli_epi64(z[i], bits);
  z[i] = _mm256_and_si256(z[i], mask);
  if constexpr (i == 9) {
    z[0] =
        _mm256_add_epi64(z[0], _mm256_add_epi64(c, _mm256_add_epi64(_mm256_slli_epi64(c, 1), _mm256_slli_epi64(c, 4))));
  } else {
    z[i + 1] = _mm256_add_epi64(z[i + 1], c);
  }
}

inline FieldElementX4 carry(__m256i z[10]) {
  carry_step<0>(z);
  carry_step<4>(z);
  carry_step<1>(z);
  carry_step<5>(z);
  carry_step<2>(z);
  carry_step<6>(z);
  carry_step<3>(z);
  carry_step<7>(z);
  carry_step<4>(z);
  carry_step<8>(z);
  carry_step<9>(z);
  carry_step<0>(z);
  return pack(z);
}

inline FieldElementX4 reduce(const FieldElementX4& f) {
  __m256i z[10];
  unpack(f, z);
  return carry(z);
}

// a - b as (a + 4p) - b, carried. b's limbs must stay below those of 4p (true for carried values and sums of two).
inline FieldElementX4 operator-(const FieldElementX4& a, const FieldElementX4& b) {
  const int e0 = (1 << 28) - 76, e = (1 << 28) - 4, o = (1 << 27) - 4;
  const __m256i p4_first = _mm256_setr_epi32(e0, e0, o, o, e0, e0, o, o);
  const __m256i p4 = _mm256_setr_epi32(e, e, o, o, e, e, o, o);
  FieldElementX4 r;
  for (int k = 0; k < 5; ++k) r.v[k] = _mm256_sub_epi32(_mm256_add_epi32(a.v[k], k == 0 ? p4_first : p4), b.v[k]);
  return reduce(r);
}

inline FieldElementX4 neg(const FieldElementX4& a) { return zero4() - a; }

// 2p - a without a carry, for a carried a: the result is no larger than the sum of two carried values.
inline FieldElementX4 neg_lazy(const FieldElementX4& a) {
  const int e0 = (1 << 27) - 38, e = (1 << 27) - 2, o = (1 << 26) - 2;
  const __m256i p2_first = _mm256_setr_epi32(e0, e0, o, o, e0, e0, o, o);
  const __m256i p2 = _mm256_setr_epi32(e, e, o, o, e, e, o, o);
  FieldElementX4 r;
  for (int k = 0; k < 5; ++k) r.v[k] = _mm256_sub_epi32(k == 0 ? p2_first : p2, a.v[k]);
  return r;
}

// Lane-wise product. Each operand may be up to three times a carried value (even limbs 3 * 2^26, odd limbs
// 3 * 2^25): 19 times a limb still fits 32 bits and each 64-bit column sum stays below 2^63.
inline FieldElementX4 mul(const FieldElementX4& x, const FieldElementX4& y) {
  __m256i xs[10], ys[10], x2[10], y19[10], z[10];
  unpack(x, xs);
  unpack(y, ys);
  const __m256i nineteen = _mm256_set1_epi64x(19);
  for (int i = 0; i < 10; ++i) {
    x2[i] = _mm256_add_epi64(xs[i], xs[i]);
    y19[i] = _mm256_mul_epu32(ys[i], nineteen);
    z[i] = _mm256_setzero_si256();
  }
#pragma GCC unroll 10
  for (int i = 0; i < 10; ++i) {
#pragma GCC unroll 10
    for (int j = 0; j < 10; ++j) {
      // Odd limbs weigh half a bit less than the even ones: odd times odd counts twice.
      const __m256i xi = ((i & 1) && (j & 1)) ? x2[i] : xs[i];
      const __m256i yj = (i + j >= 10) ? y19[j] : ys[j];
      const int k = (i + j) % 10;
      z[k] = _mm256_add_epi64(z[k], _mm256_mul_epu32(xi, yj));
    }
  }
  return carry(z);
}

// Lane-wise square with the cross products doubled once; the operand may be up to the sum of two carried values.
inline FieldElementX4 square(const FieldElementX4& x) {
  __m256i xs[10], x2[10], x4[10], x19[10], z[10];
  unpack(x, xs);
  const __m256i nineteen = _mm256_set1_epi64x(19);
  for (int i = 0; i < 10; ++i) {
    x2[i] = _mm256_add_epi64(xs[i], xs[i]);
    x4[i] = _mm256_add_epi64(x2[i], x2[i]);
    x19[i] = _mm256_mul_epu32(xs[i], nineteen);
    z[i] = _mm256_setzero_si256();
  }
#pragma GCC unroll 10
  for (int i = 0; i < 10; ++i) {
#pragma GCC unroll 10
    for (int j = i; j < 10; ++j) {
      const int times = (i == j ? 1 : 2) * (((i & 1) && (j & 1)) ? 2 : 1);
      const __m256i xi = times == 1 ? xs[i] : (times == 2 ? x2[i] : x4[i]);
      const __m256i xj = (i + j >= 10) ? x19[j] : xs[j];
      const int k = (i + j) % 10;
      z[k] = _mm256_add_epi64(z[k], _mm256_mul_epu32(xi, xj));
    }
  }
  return carry(z);
}

inline FieldElementX4 mul_small(const FieldElementX4& x, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                                std::uint32_t d) {
  __m256i z[10];
  unpack(x, z);
  const __m256i k = _mm256_setr_epi64x(a, b, c, d);
  for (auto& limb : z) limb = _mm256_mul_epu32(limb, k);
  return carry(z);
}

FieldElementX4 from_lanes(const std::uint64_t lanes[4][5]) {
  alignas(32) std::uint32_t words[5][8];
  for (int lane = 0; lane < 4; ++lane) {
    for (int i = 0; i < 5; ++i) {
      const std::uint64_t l = lanes[lane][i];
      words[i][kLaneEven[lane]] = static_cast<std::uint32_t>(l & ((1u << 26) - 1));
      words[i][kLaneOdd[lane]] = static_cast<std::uint32_t>(l >> 26);
    }
  }
  FieldElementX4 r;
  for (int k = 0; k < 5; ++k) r.v[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(words[k]));
  return reduce(r);
}

void to_lanes(const FieldElementX4& f, std::uint64_t lanes[4][5]) {
  alignas(32) std::uint32_t words[5][8];
  for (int k = 0; k < 5; ++k) _mm256_store_si256(reinterpret_cast<__m256i*>(words[k]), f.v[k]);
  for (int lane = 0; lane < 4; ++lane)
    for (int i = 0; i < 5; ++i)
      lanes[lane][i] = std::uint64_t{words[i][kLaneEven[lane]]} + (std::uint64_t{words[i][kLaneOdd[lane]]} << 26);
}

// Lanes (X, Y, Z, T).
using EdwardsPointX4 = FieldElementX4;
// Lanes (121666 (Y - X), 121666 (Y + X), 2 * 121666 Z, -2 * 121665 T): with d = -121665/121666 the addition
// needs no multiplication by d; the common factor 121666 is projective and drops out.
using AddendX4 = FieldElementX4;

EdwardsPointX4 identity4() {
  const std::uint64_t lanes[4][5] = {{0, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {0, 0, 0, 0, 0}};
  return from_lanes(lanes);
}

EdwardsPointX4 point_from(const PointLimbs& p) { return from_lanes(p.c); }

AddendX4 to_addend(const EdwardsPointX4& p) {
  const FieldElementX4 y_y_z_t = shuffle<1, 1, 2, 3>(p);
  const FieldElementX4 x = shuffle<0, 0, 0, 0>(p);
  const FieldElementX4 minus_x_x_0_0 = blend<A>(blend<B>(zero4(), x), neg(x));
  const FieldElementX4 u = reduce(y_y_z_t + minus_x_x_0_0);  // (Y - X, Y + X, Z, T)
  const FieldElementX4 scaled = mul_small(u, 121666, 121666, 2 * 121666, 2 * 121665);
  return blend<D>(scaled, neg(scaled));
}

// -Q: the first two lanes exchanged and the last negated.
AddendX4 negate_addend(const AddendX4& q) {
  const FieldElementX4 swapped = shuffle<1, 0, 2, 3>(q);
  return blend<D>(swapped, neg(swapped));
}

// Carried point plus carried addend; no carry between the two products (operand bounds as in `mul`).
EdwardsPointX4 add(const EdwardsPointX4& p, const AddendX4& q) {
  const FieldElementX4 y_y_z_t = shuffle<1, 1, 2, 3>(p);
  const FieldElementX4 x = shuffle<0, 0, 0, 0>(p);
  const FieldElementX4 u = y_y_z_t + blend<A>(blend<B>(zero4(), x), neg_lazy(x));  // (Y - X, Y + X, Z, T)
  // (a, b, c, d) = scaled ((Y1-X1)(Y2-X2), (Y1+X1)(Y2+X2), 2 Z1 Z2, 2d T1 T2)
  const FieldElementX4 t = mul(u, q);
  const FieldElementX4 bbcc = shuffle<1, 1, 2, 2>(t);
  const FieldElementX4 aadd = shuffle<0, 0, 3, 3>(t);
  // (E, H, F, G) = (b - a, b + a, c - d, c + d)
  const FieldElementX4 ehfg = bbcc + blend<A | C>(aadd, neg_lazy(aadd));
  return mul(shuffle<0, 3, 2, 0>(ehfg), shuffle<2, 1, 3, 1>(ehfg));  // (EF, GH, FG, EH)
}

EdwardsPointX4 double_point(const EdwardsPointX4& p) {
  // (X, Y, Z, X + Y) squared together.
  const FieldElementX4 t = shuffle<0, 1, 2, 0>(p) + blend<D>(zero4(), shuffle<0, 1, 2, 1>(p));
  const FieldElementX4 s = square(t);  // (XX, YY, ZZ, AA)
  const FieldElementX4 xx = shuffle<0, 0, 0, 0>(s);
  const FieldElementX4 yy = shuffle<1, 1, 1, 1>(s);
  const FieldElementX4 zz = shuffle<2, 2, 2, 2>(s);
  const FieldElementX4 aa = shuffle<3, 3, 3, 3>(s);
  // Lanes A and D subtract (XX + YY) and (YY - XX) = (YY + 2p - XX) from AA and 2 ZZ: 4p covers both.
  const FieldElementX4 w = yy + blend<C | D>(xx, neg_lazy(xx));       // (YY+XX, YY+XX, YY-XX, YY-XX)
  const FieldElementX4 q = blend<A>(blend<D>(zero4(), zz + zz), aa);  // (AA, 0, 0, 2 ZZ)
  // (X', Y', Z', T') = (AA - XX - YY, YY + XX, YY - XX, 2 ZZ - (YY - XX))
  const FieldElementX4 v = blend<B | C>(q - w, w);
  return mul(shuffle<0, 1, 2, 0>(v), shuffle<3, 2, 3, 1>(v));  // (X'T', Y'Z', Z'T', X'Y')
}

struct BaseTable {
  AddendX4 pos[64];
  AddendX4 neg[64];
};

const BaseTable& base_table(const PointLimbs* odd_multiples) {
  static const BaseTable table = [odd_multiples] {
    BaseTable t;
    for (int j = 0; j < 64; ++j) {
      t.pos[j] = to_addend(point_from(odd_multiples[j]));
      t.neg[j] = negate_addend(t.pos[j]);
    }
    return t;
  }();
  return table;
}

[[noreturn]] void out_of_range() { std::abort(); }

}  // namespace

PointLimbs double_scalar_mul(const std::int8_t* a_naf, const PointLimbs& a_point, const std::int8_t* b_naf,
                             const PointLimbs* basepoint_odd_multiples) {
  const BaseTable& table = base_table(basepoint_odd_multiples);

  AddendX4 a_pos[8], a_neg[8];
  EdwardsPointX4 multiple = point_from(a_point);
  a_pos[0] = to_addend(multiple);
  const AddendX4 a2 = to_addend(double_point(multiple));
  for (int i = 1; i < 8; ++i) {
    multiple = add(multiple, a2);
    a_pos[i] = to_addend(multiple);
  }
  for (int i = 0; i < 8; ++i) a_neg[i] = negate_addend(a_pos[i]);

  int i = 255;
  while (i > 0 && a_naf[i] == 0 && b_naf[i] == 0) --i;
  EdwardsPointX4 q = identity4();
  for (; i >= 0; --i) {
    q = double_point(q);
    const int a = a_naf[i], b = b_naf[i];
    if (a > 0) {
      if (a / 2 >= 8) out_of_range();
      q = add(q, a_pos[a / 2]);
    } else if (a < 0) {
      if (-a / 2 >= 8) out_of_range();
      q = add(q, a_neg[-a / 2]);
    }
    if (b > 0) {
      if (b / 2 >= 64) out_of_range();
      q = add(q, table.pos[b / 2]);
    } else if (b < 0) {
      if (-b / 2 >= 64) out_of_range();
      q = add(q, table.neg[-b / 2]);
    }
  }
  PointLimbs out;
  std::uint64_t lanes[4][5];
  to_lanes(q, lanes);
  for (int c = 0; c < 4; ++c)
    for (int l = 0; l < 5; ++l) out.c[c][l] = lanes[c][l];
  return out;
}

void basepoint_table_entry(int j, const PointLimbs* basepoint_odd_multiples, std::uint64_t lanes[4][5]) {
  if (j < 0 || j >= 64) out_of_range();
  to_lanes(base_table(basepoint_odd_multiples).pos[j], lanes);
}

}  // namespace zadazi::libsignal::curve::avx2_internal
