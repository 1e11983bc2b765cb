// Intermediate point forms and the addition formulas (a = -1, extended coordinates of Hisil, Wong, Carter
// and Dawson), shared by the serial multiplications and the table builders.
#pragma once

#include "internal/avx2.h"
#include "zadazi/libsignal/curve/edwards.h"

namespace zadazi::libsignal::curve {

struct ProjectivePoint {
  FieldElement X, Y, Z;
};

// Result of an addition or doubling: x = X/Z, y = Y/T.
struct SumPoint {
  FieldElement X, Y, Z, T;

  EdwardsPoint to_extended() const noexcept { return {X * T, Y * Z, Z * T, X * Y}; }
  ProjectivePoint to_projective() const noexcept { return {X * T, Y * Z, Z * T}; }
};

// (Y + X, Y - X, Z, 2d T)
struct PointAddend {
  FieldElement y_plus_x, y_minus_x, Z, t2d;

  static PointAddend from(const EdwardsPoint& p) noexcept {
    return {p.Y + p.X, p.Y - p.X, p.Z, p.T * FieldElement::d2()};
  }
};

// (y + x, y - x, 2d x y) of a point with Z = 1; the identity is (1, 1, 0).
struct AffineAddend {
  FieldElement y_plus_x, y_minus_x, xy2d;

  static AffineAddend identity() noexcept { return {FieldElement::one(), FieldElement::one(), FieldElement::zero()}; }
  static AffineAddend from(const EdwardsPoint& p) noexcept {
    const FieldElement zinv = p.Z.invert();
    const FieldElement x = p.X * zinv, y = p.Y * zinv;
    return {y + x, y - x, (x * y) * FieldElement::d2()};
  }
  // flag 1 picks b.
  static AffineAddend select(const AffineAddend& a, const AffineAddend& b, std::uint8_t flag) noexcept {
    return {FieldElement::select(a.y_plus_x, b.y_plus_x, flag), FieldElement::select(a.y_minus_x, b.y_minus_x, flag),
            FieldElement::select(a.xy2d, b.xy2d, flag)};
  }
  AffineAddend cneg(std::uint8_t flag) const noexcept {
    AffineAddend r = *this;
    FieldElement::cswap(r.y_plus_x, r.y_minus_x, flag);
    r.xy2d = xy2d.cneg(flag);
    return r;
  }
};

inline SumPoint double_point(const ProjectivePoint& p) noexcept {
  const FieldElement xx = p.X.square();
  const FieldElement yy = p.Y.square();
  const FieldElement z2 = p.Z.square();
  const FieldElement zz2 = z2 + z2;
  const FieldElement aa = (p.X + p.Y).square();
  const FieldElement y = yy + xx;
  const FieldElement z = yy - xx;
  return {aa - y, y, z, zz2 - z};
}

inline ProjectivePoint to_projective(const EdwardsPoint& p) noexcept { return {p.X, p.Y, p.Z}; }

inline SumPoint add(const EdwardsPoint& p, const PointAddend& q) noexcept {
  const FieldElement a = (p.Y + p.X) * q.y_plus_x;
  const FieldElement b = (p.Y - p.X) * q.y_minus_x;
  const FieldElement c = q.t2d * p.T;
  const FieldElement zz = p.Z * q.Z;
  const FieldElement d = zz + zz;
  return {a - b, a + b, d + c, d - c};
}

inline SumPoint sub(const EdwardsPoint& p, const PointAddend& q) noexcept {
  const FieldElement a = (p.Y + p.X) * q.y_minus_x;
  const FieldElement b = (p.Y - p.X) * q.y_plus_x;
  const FieldElement c = q.t2d * p.T;
  const FieldElement zz = p.Z * q.Z;
  const FieldElement d = zz + zz;
  return {a - b, a + b, d - c, d + c};
}

inline SumPoint add(const EdwardsPoint& p, const AffineAddend& q) noexcept {
  const FieldElement a = (p.Y + p.X) * q.y_plus_x;
  const FieldElement b = (p.Y - p.X) * q.y_minus_x;
  const FieldElement c = q.xy2d * p.T;
  const FieldElement d = p.Z + p.Z;
  return {a - b, a + b, d + c, d - c};
}

inline SumPoint sub(const EdwardsPoint& p, const AffineAddend& q) noexcept {
  const FieldElement a = (p.Y + p.X) * q.y_minus_x;
  const FieldElement b = (p.Y - p.X) * q.y_plus_x;
  const FieldElement c = q.xy2d * p.T;
  const FieldElement d = p.Z + p.Z;
  return {a - b, a + b, d - c, d + c};
}

// 32 sub-tables of 8 entries: entry j (1..8) of sub-table i is j * 16^(2i) * B, at index j - 1.
struct BasepointCombTable {
  AffineAddend sub[32][8];
};

// The odd multiples P, 3P, 5P, ... of a point.
template <typename Entry, int N>
struct OddMultiplesTable {
  Entry entries[N];
  const Entry& operator[](int i) const noexcept { return entries[i]; }
};

// Constant tables of the base point, built once on first use.
struct BasepointTables {
  BasepointCombTable comb;
  OddMultiplesTable<AffineAddend, 64> odd;  // B, 3B, ..., 127B
  avx2_internal::PointLimbs odd_limbs[64];  // the same multiples in extended coordinates, for the vector path
};

inline avx2_internal::PointLimbs to_limbs(const EdwardsPoint& p) noexcept {
  avx2_internal::PointLimbs out;
  const FieldElement* coords[4] = {&p.X, &p.Y, &p.Z, &p.T};
  for (int c = 0; c < 4; ++c) {
    const FieldElement r = coords[c]->reduced();
    for (int i = 0; i < 5; ++i) out.c[c][i] = r.l[i];
  }
  return out;
}

inline EdwardsPoint from_limbs(const avx2_internal::PointLimbs& p) noexcept {
  EdwardsPoint out;
  FieldElement* coords[4] = {&out.X, &out.Y, &out.Z, &out.T};
  for (int c = 0; c < 4; ++c)
    for (int i = 0; i < 5; ++i) coords[c]->l[i] = p.c[c][i];
  return out;
}
const BasepointTables& basepoint_tables() noexcept;

}  // namespace zadazi::libsignal::curve
