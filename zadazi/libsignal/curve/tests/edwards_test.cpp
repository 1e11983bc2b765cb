#include "zadazi/libsignal/curve/edwards.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "internal/point_forms.h"
#include "tests/test_util.h"

namespace zadazi::libsignal::curve {
namespace {

using namespace testing_util;

Scalar scalar_of(std::uint64_t v) {
  Scalar s;
  for (int i = 0; i < 8; ++i) s.bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return s;
}

Scalar random_scalar(std::mt19937_64& rng) { return Scalar::from_bytes_reduced(random_array<32>(rng)); }

std::string hex_of(const EdwardsPoint& p) { return to_hex(p.compress()); }

constexpr const char* kLMinus1 = "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

TEST(EdwardsPoint, BaseMultiplesAndEncodings) {
  const EdwardsPoint b = EdwardsPoint::basepoint();
  EXPECT_EQ(hex_of(mul_base(Scalar::zero())), "0100000000000000000000000000000000000000000000000000000000000000");
  EXPECT_EQ(hex_of(b), "5866666666666666666666666666666666666666666666666666666666666666");
  EXPECT_TRUE(mul_base(Scalar::one()) == b);
  Scalar l_minus_1;
  l_minus_1.bytes = hex_array<32>(kLMinus1);
  EXPECT_TRUE(mul_base(l_minus_1) == b.negate());
  EXPECT_EQ(to_hex(b.to_montgomery_bytes()), "0900000000000000000000000000000000000000000000000000000000000000");
  EXPECT_TRUE(mul_base(scalar_of(2)) == b + b);
  EXPECT_TRUE(mul_base(scalar_of(3)) - b == b.mul_by_pow2(1));
}

TEST(EdwardsPoint, MulBaseMatchesLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937_64 rng(301);
  for (int i = 0; i < 32; ++i) {
    const Scalar s = random_scalar(rng);
    SCOPED_TRACE(to_hex(s.bytes));
    std::array<std::uint8_t, 32> expected;
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(expected.data(), s.bytes.data()), 0);
    EXPECT_EQ(hex_of(mul_base(s)), to_hex(expected));
    const auto decoded = EdwardsPoint::decompress(expected);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(*decoded == mul_base(s));
  }
}

TEST(EdwardsPoint, FromMontgomery) {
  const EdwardsPoint b = EdwardsPoint::basepoint();
  const auto nine = hex_array<32>("09");
  ASSERT_TRUE(EdwardsPoint::from_montgomery(nine, 0).has_value());
  EXPECT_TRUE(*EdwardsPoint::from_montgomery(nine, 0) == b);
  EXPECT_TRUE(*EdwardsPoint::from_montgomery(nine, 1) == b.negate());
  EXPECT_FALSE(EdwardsPoint::from_montgomery(
                   hex_array<32>("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), 0)
                   .has_value());
  const auto origin = EdwardsPoint::from_montgomery(hex_array<32>("00"), 0);
  ASSERT_TRUE(origin.has_value());
  EXPECT_EQ(hex_of(*origin), "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");  // (0, -1)
  EXPECT_TRUE(origin->is_small_order());
  // Round trip through the Montgomery form for random points; u = 2 has no square root on the curve.
  std::mt19937_64 rng(303);
  for (int i = 0; i < 16; ++i) {
    const EdwardsPoint p = mul_base(random_scalar(rng));
    const auto u = p.to_montgomery_bytes();
    const std::uint8_t sign = p.compress()[31] >> 7;
    const auto back = EdwardsPoint::from_montgomery(u, sign);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == p);
  }
  EXPECT_FALSE(EdwardsPoint::from_montgomery(hex_array<32>("02"), 0).has_value());
}

TEST(EdwardsPoint, SmallOrderPoints) {
  ASSERT_GE(sodium_init(), 0);
  const char* torsion[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0000000000000000000000000000000000000000000000000000000000000080",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
  };
  for (const char* hex : torsion) {
    SCOPED_TRACE(hex);
    const auto bytes = hex_array<32>(hex);
    const auto p = EdwardsPoint::decompress(bytes);
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(p->is_small_order());
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(bytes.data()), 0);  // libsodium refuses them too
    // A large-order point plus a torsion point is not of small order.
    EXPECT_FALSE((EdwardsPoint::basepoint() + *p).is_small_order());
  }
  EXPECT_FALSE(EdwardsPoint::basepoint().is_small_order());
  EXPECT_TRUE(EdwardsPoint::identity().is_small_order());
}

TEST(DoubleScalarMul, EdgeRowsOnBothPaths) {
  std::mt19937_64 rng(305);
  const EdwardsPoint a_point = mul_base(random_scalar(rng));
  const EdwardsPoint b = EdwardsPoint::basepoint();
  std::vector<EdwardsPoint (*)(const Scalar&, const EdwardsPoint&, const Scalar&) noexcept> paths = {
      &double_scalar_mul_base_serial};
  if (vector_path_supported()) paths.push_back(&double_scalar_mul_base_x4);
  for (auto path : paths) {
    EXPECT_EQ(hex_of(path(Scalar::zero(), a_point, Scalar::zero())), hex_of(EdwardsPoint::identity()));
    EXPECT_EQ(hex_of(path(Scalar::one(), a_point, Scalar::zero())), hex_of(a_point));
    EXPECT_EQ(hex_of(path(Scalar::zero(), a_point, Scalar::one())), hex_of(b));
    Scalar l_minus_1;
    l_minus_1.bytes = hex_array<32>(kLMinus1);
    EXPECT_EQ(hex_of(path(l_minus_1, a_point, l_minus_1)), hex_of((a_point + b).negate()));
  }
}

TEST(DoubleScalarMul, MatchesLibsodiumComposition) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937_64 rng(307);
  for (int i = 0; i < 16; ++i) {
    const Scalar a = random_scalar(rng), b = random_scalar(rng);
    const EdwardsPoint p = mul_base(random_scalar(rng));
    const auto p_bytes = p.compress();
    std::array<std::uint8_t, 32> ap, bb, sum;
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(ap.data(), a.bytes.data(), p_bytes.data()), 0);
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(bb.data(), b.bytes.data()), 0);
    ASSERT_EQ(crypto_core_ed25519_add(sum.data(), ap.data(), bb.data()), 0);
    SCOPED_TRACE(i);
    EXPECT_EQ(hex_of(double_scalar_mul_base(a, p, b)), to_hex(sum));
    EXPECT_EQ(hex_of(double_scalar_mul_base_serial(a, p, b)), to_hex(sum));
  }
}

TEST(VectorPath, SwitchForcesTheSerialPath) {
  set_vector_path_allowed(false);
  EXPECT_FALSE(vector_path_in_use());
  std::mt19937_64 rng(309);
  const Scalar a = random_scalar(rng), b = random_scalar(rng);
  const EdwardsPoint p = mul_base(random_scalar(rng));
  const std::string serial = hex_of(double_scalar_mul_base(a, p, b));
  set_vector_path_allowed(true);
  EXPECT_EQ(vector_path_in_use(), vector_path_supported());
  EXPECT_EQ(hex_of(double_scalar_mul_base(a, p, b)), serial);
  EXPECT_EQ(serial, hex_of(double_scalar_mul_base_serial(a, p, b)));
}

TEST(VectorPath, BaseTableHoldsTheOddMultiples) {
  if (!vector_path_supported()) GTEST_SKIP() << "no AVX2 on this processor";
  const BasepointTables& tables = basepoint_tables();
  EdwardsPoint expected = EdwardsPoint::basepoint();
  const EdwardsPoint b2 = expected.mul_by_pow2(1);
  for (int j = 0; j < 64; ++j) {
    SCOPED_TRACE(j);
    std::uint64_t lanes[4][5];
    avx2_internal::basepoint_table_entry(j, tables.odd_limbs, lanes);
    FieldElement v[4];
    for (int lane = 0; lane < 4; ++lane)
      for (int i = 0; i < 5; ++i) v[lane].l[i] = lanes[lane][i];
    // (k (Y - X), k (Y + X), 2k Z, -2 * 121665 T) with k = 121666: x = (b - a) / c, y = (b + a) / c.
    const FieldElement c_inv = v[2].invert();
    const FieldElement x = (v[1] - v[0]) * c_inv, y = (v[1] + v[0]) * c_inv;
    const FieldElement z_inv = expected.Z.invert();
    EXPECT_EQ(x.to_bytes(), (expected.X * z_inv).to_bytes());
    EXPECT_EQ(y.to_bytes(), (expected.Y * z_inv).to_bytes());
    if (j == 0) {
      EXPECT_EQ(v[2].to_bytes(), FieldElement::one().mul_small(2 * 121666).to_bytes());  // Z = 1
    }
    expected = expected + b2;
  }
}

TEST(VectorPath, MatchesSerialPath) {
  if (!vector_path_supported()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937_64 rng(41);
  const EdwardsPoint b = EdwardsPoint::basepoint();
  struct Row {
    Scalar a;
    EdwardsPoint point;
    Scalar b;
  };
  std::vector<Row> rows = {
      {Scalar::zero(), b, Scalar::zero()},
      {Scalar::one(), b, Scalar::zero()},
      {Scalar::zero(), b, Scalar::one()},
      {scalar_of(31), mul_base(scalar_of(5)), scalar_of(127)},
  };
  for (int i = 0; i < 150; ++i) rows.push_back({random_scalar(rng), mul_base(random_scalar(rng)), random_scalar(rng)});
  for (const Row& row : rows) {
    SCOPED_TRACE(to_hex(row.a.bytes) + " " + to_hex(row.b.bytes));
    EXPECT_EQ(to_hex(double_scalar_mul_base_x4(row.a, row.point, row.b).compress()),
              to_hex(double_scalar_mul_base_serial(row.a, row.point, row.b).compress()));
  }
}

}  // namespace
}  // namespace zadazi::libsignal::curve
