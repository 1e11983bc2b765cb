#include "internal/point_forms.h"

namespace zadazi::libsignal::curve {
namespace {

EdwardsPoint plus(const EdwardsPoint& a, const EdwardsPoint& b) { return add(a, PointAddend::from(b)).to_extended(); }

BasepointTables build() {
  BasepointTables t;
  EdwardsPoint base = EdwardsPoint::basepoint();  // 16^(2i) B
  for (int i = 0; i < 32; ++i) {
    EdwardsPoint multiple = base;
    for (int j = 0; j < 8; ++j) {
      t.comb.sub[i][j] = AffineAddend::from(multiple);
      multiple = plus(multiple, base);
    }
    base = base.mul_by_pow2(8);
  }
  const EdwardsPoint b = EdwardsPoint::basepoint();
  const EdwardsPoint b2 = b.mul_by_pow2(1);
  EdwardsPoint odd = b;
  for (int k = 0; k < 64; ++k) {
    t.odd.entries[k] = AffineAddend::from(odd);
    t.odd_limbs[k] = to_limbs(odd);
    odd = plus(odd, b2);
  }
  return t;
}

}  // namespace

const BasepointTables& basepoint_tables() noexcept {
  static const BasepointTables tables = build();
  return tables;
}

}  // namespace zadazi::libsignal::curve
