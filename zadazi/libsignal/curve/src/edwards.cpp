#include "zadazi/libsignal/curve/edwards.h"

#include <atomic>
#include <cstdlib>

#include "internal/point_forms.h"
#include "zadazi/crypto/secret.h"

namespace zadazi::libsignal::curve {

EdwardsPoint EdwardsPoint::basepoint() noexcept {
  return {{{1738742601995546, 1146398526822698, 2070867633025821, 562264141797630, 587772402128613}},
          {{1801439850948184, 1351079888211148, 450359962737049, 900719925474099, 1801439850948198}},
          FieldElement::one(),
          {{1841354044333475, 16398895984059, 755974180946558, 900171276175154, 1821297809914039}}};
}

std::array<std::uint8_t, 32> EdwardsPoint::compress() const noexcept {
  const FieldElement zinv = Z.invert();
  const FieldElement x = X * zinv, y = Y * zinv;
  std::array<std::uint8_t, 32> s = y.to_bytes();
  s[31] ^= static_cast<std::uint8_t>(x.is_negative() << 7);
  return s;
}

std::optional<EdwardsPoint> EdwardsPoint::decompress(std::span<const std::uint8_t, 32> bytes) noexcept {
  const FieldElement y = FieldElement::from_bytes(bytes);
  auto canonical = y.to_bytes();
  canonical[31] |= bytes[31] & 0x80;
  for (int i = 0; i < 32; ++i)
    if (canonical[i] != bytes[i]) return std::nullopt;
  const std::uint8_t sign = bytes[31] >> 7;
  const FieldElement yy = y.square();
  const auto [is_square, root] =
      FieldElement::sqrt_ratio(yy - FieldElement::one(), FieldElement::d() * yy + FieldElement::one());
  if (!is_square) return std::nullopt;
  if (root.is_zero() && sign) return std::nullopt;
  const FieldElement x = root.cneg(sign);
  return EdwardsPoint{x, y, FieldElement::one(), x * y};
}

std::optional<EdwardsPoint> EdwardsPoint::from_montgomery(std::span<const std::uint8_t, 32> u_bytes,
                                                          std::uint8_t sign) noexcept {
  const FieldElement u = FieldElement::from_bytes(u_bytes);
  if (FieldElement::ct_eq(u, FieldElement::minus_one())) return std::nullopt;
  // y = (u - 1) / (u + 1) is never divided out: x^2 = (n^2 - m^2) / (d n^2 + m^2).
  const FieldElement n = u - FieldElement::one();
  const FieldElement m = u + FieldElement::one();
  const FieldElement nn = n.square(), mm = m.square();
  const auto [is_square, root] = FieldElement::sqrt_ratio(nn - mm, FieldElement::d() * nn + mm);
  if (!is_square) return std::nullopt;
  const FieldElement x = root.cneg(sign & 1);
  return EdwardsPoint{x * m, n, m, x * n};
}

std::array<std::uint8_t, 32> EdwardsPoint::to_montgomery_bytes() const noexcept {
  return ((Z + Y) * (Z - Y).invert()).to_bytes();
}

bool EdwardsPoint::is_small_order() const noexcept {
  const EdwardsPoint p = mul_by_pow2(3);
  return (p.X.is_zero() & FieldElement::ct_eq(p.Y, p.Z)) != 0;
}

EdwardsPoint EdwardsPoint::mul_by_pow2(unsigned k) const noexcept {
  if (k == 0) return *this;
  ProjectivePoint r = to_projective(*this);
  for (unsigned i = 1; i < k; ++i) r = double_point(r).to_projective();
  return double_point(r).to_extended();
}

EdwardsPoint operator+(const EdwardsPoint& a, const EdwardsPoint& b) noexcept {
  return add(a, PointAddend::from(b)).to_extended();
}

EdwardsPoint operator-(const EdwardsPoint& a, const EdwardsPoint& b) noexcept {
  return sub(a, PointAddend::from(b)).to_extended();
}

bool operator==(const EdwardsPoint& a, const EdwardsPoint& b) noexcept {
  return (FieldElement::ct_eq(a.X * b.Z, b.X * a.Z) & FieldElement::ct_eq(a.Y * b.Z, b.Y * a.Z)) != 0;
}

namespace {

// Entry |e| of an 8-entry sub-table (identity for 0), negated for e < 0; every entry is read.
AffineAddend select_entry(const AffineAddend (&table)[8], std::int8_t e) noexcept {
  const std::uint32_t v = static_cast<std::uint32_t>(static_cast<std::int32_t>(e));
  const std::uint32_t negative = v >> 31;
  const std::uint32_t sign_mask = 0u - negative;
  const std::uint32_t magnitude = (v ^ sign_mask) + negative;
  AffineAddend t = AffineAddend::identity();
  for (std::uint32_t j = 1; j <= 8; ++j) {
    const std::uint32_t diff = magnitude ^ j;
    const std::uint8_t equal = static_cast<std::uint8_t>(((diff | (0u - diff)) >> 31) ^ 1);
    t = AffineAddend::select(t, table[j - 1], equal);
  }
  return t.cneg(static_cast<std::uint8_t>(negative));
}

}  // namespace

EdwardsPoint mul_base(const Scalar& a) noexcept {
  const BasepointTables& tables = basepoint_tables();
  std::array<std::int8_t, 64> e = a.radix16_digits();
  EdwardsPoint h = EdwardsPoint::identity();
  for (int i = 0; i < 32; ++i) h = add(h, select_entry(tables.comb.sub[i], e[2 * i + 1])).to_extended();
  h = h.mul_by_pow2(4);
  for (int i = 0; i < 32; ++i) h = add(h, select_entry(tables.comb.sub[i], e[2 * i])).to_extended();
  crypto::secure_wipe(e.data(), e.size());
  return h;
}

EdwardsPoint double_scalar_mul_base_serial(const Scalar& a, const EdwardsPoint& A, const Scalar& b) noexcept {
  const std::array<std::int8_t, 256> a_naf = a.naf(5);
  const std::array<std::int8_t, 256> b_naf = b.naf(8);
  const BasepointTables& tables = basepoint_tables();

  OddMultiplesTable<PointAddend, 8> a_table;
  a_table.entries[0] = PointAddend::from(A);
  const EdwardsPoint a2 = A.mul_by_pow2(1);
  for (int i = 1; i < 8; ++i) a_table.entries[i] = PointAddend::from(add(a2, a_table[i - 1]).to_extended());

  int i = 255;
  while (i > 0 && a_naf[i] == 0 && b_naf[i] == 0) --i;

  ProjectivePoint r = to_projective(EdwardsPoint::identity());
  SumPoint t{};
  for (; i >= 0; --i) {
    t = double_point(r);
    const int a_digit = a_naf[i], b_digit = b_naf[i];
    // The width-5 form keeps a's index inside its 8 entries (b's signed byte cannot leave 64); anything else
    // would be a fault of this code.
    if (a_digit >= 16 || a_digit <= -16) std::abort();
    if (a_digit > 0) {
      t = add(t.to_extended(), a_table[a_digit / 2]);
    } else if (a_digit < 0) {
      t = sub(t.to_extended(), a_table[-a_digit / 2]);
    }
    if (b_digit > 0) {
      t = add(t.to_extended(), tables.odd[b_digit / 2]);
    } else if (b_digit < 0) {
      t = sub(t.to_extended(), tables.odd[-b_digit / 2]);
    }
    r = t.to_projective();
  }
  return t.to_extended();
}

namespace {
std::atomic<bool> g_vector_allowed{true};
}

bool vector_path_supported() noexcept {
#if defined(ZADAZI_CURVE_HAVE_AVX2)
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
#else
  return false;
#endif
}

void set_vector_path_allowed(bool allowed) noexcept { g_vector_allowed.store(allowed, std::memory_order_relaxed); }

bool vector_path_in_use() noexcept {
  return vector_path_supported() && g_vector_allowed.load(std::memory_order_relaxed);
}

EdwardsPoint double_scalar_mul_base(const Scalar& a, const EdwardsPoint& A, const Scalar& b) noexcept {
#if defined(ZADAZI_CURVE_HAVE_AVX2)
  if (vector_path_in_use()) return double_scalar_mul_base_x4(a, A, b);
#endif
  return double_scalar_mul_base_serial(a, A, b);
}

EdwardsPoint double_scalar_mul_base_x4(const Scalar& a, const EdwardsPoint& A, const Scalar& b) noexcept {
#if defined(ZADAZI_CURVE_HAVE_AVX2)
  if (!vector_path_supported()) std::abort();  // a caller error: the file needs AVX2
  const std::array<std::int8_t, 256> a_naf = a.naf(5);
  const std::array<std::int8_t, 256> b_naf = b.naf(8);
  return from_limbs(
      avx2_internal::double_scalar_mul(a_naf.data(), to_limbs(A), b_naf.data(), basepoint_tables().odd_limbs));
#else
  return double_scalar_mul_base_serial(a, A, b);
#endif
}

}  // namespace zadazi::libsignal::curve
