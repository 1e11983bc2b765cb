#include "zadazi/libsignal/curve/field.h"

namespace zadazi::libsignal::curve {
namespace {

struct Pow22501 {
  FieldElement x11;       // x^11
  FieldElement x2_250_1;  // x^(2^250 - 1)
};

Pow22501 pow22501(const FieldElement& x) noexcept {
  const FieldElement t0 = x.square();             // 2
  const FieldElement t1 = x * t0.square_n(2);     // 9
  const FieldElement t2 = t0 * t1;                // 11
  const FieldElement t3 = t1 * t2.square();       // 2^5 - 1
  const FieldElement t4 = t3.square_n(5) * t3;    // 2^10 - 1
  const FieldElement t5 = t4.square_n(10) * t4;   // 2^20 - 1
  const FieldElement t6 = t5.square_n(20) * t5;   // 2^40 - 1
  const FieldElement t7 = t6.square_n(10) * t4;   // 2^50 - 1
  const FieldElement t8 = t7.square_n(50) * t7;   // 2^100 - 1
  const FieldElement t9 = t8.square_n(100) * t8;  // 2^200 - 1
  const FieldElement t10 = t9.square_n(50) * t7;  // 2^250 - 1
  return {t2, t10};
}

}  // namespace

FieldElement FieldElement::invert() const noexcept {
  const Pow22501 p = pow22501(*this);
  return p.x2_250_1.square_n(5) * p.x11;
}

FieldElement FieldElement::pow_p58() const noexcept { return pow22501(*this).x2_250_1.square_n(2) * *this; }

FieldSqrtRatio FieldElement::sqrt_ratio(const FieldElement& u, const FieldElement& v) noexcept {
  const FieldElement v3 = v.square() * v;
  const FieldElement v7 = v3.square() * v;
  FieldElement r = (u * v3) * (u * v7).pow_p58();
  const FieldElement check = v * r.square();
  const std::uint8_t correct = ct_eq(check, u);
  const std::uint8_t flipped = ct_eq(check, -u);
  r = select(r, r * sqrt_m1(), flipped);
  return {static_cast<std::uint8_t>(correct | flipped), r.abs()};
}

}  // namespace zadazi::libsignal::curve
