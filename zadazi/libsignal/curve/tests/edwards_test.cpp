#include "zadazi/libsignal/curve/edwards.h"

#include <gtest/gtest.h>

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
  for (int i = 0; i < 40; ++i) rows.push_back({random_scalar(rng), mul_base(random_scalar(rng)), random_scalar(rng)});
  for (const Row& row : rows) {
    SCOPED_TRACE(to_hex(row.a.bytes) + " " + to_hex(row.b.bytes));
    EXPECT_EQ(to_hex(double_scalar_mul_base_x4(row.a, row.point, row.b).compress()),
              to_hex(double_scalar_mul_base_serial(row.a, row.point, row.b).compress()));
  }
}

}  // namespace
}  // namespace zadazi::libsignal::curve
