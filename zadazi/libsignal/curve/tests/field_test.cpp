#include "zadazi/libsignal/curve/field.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/bn_util.h"
#include "tests/test_util.h"

namespace zadazi::libsignal::curve {
namespace {

using namespace testing_util;
using Bytes32 = std::array<std::uint8_t, 32>;

// Edge encodings (0, 1, p-1, p, p+1, 2^255-1, all ones with bit 255) and seeded random ones.
std::vector<Bytes32> sample_encodings() {
  std::vector<Bytes32> out = {
      hex_array<32>("00"),
      hex_array<32>("01"),
      hex_array<32>("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      hex_array<32>("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      hex_array<32>("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      hex_array<32>("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      filled<32>(0xFF),
      hex_array<32>("0000000000000000000000000000000000000000000000000000000000000080"),
      hex_array<32>("13"),
  };
  std::mt19937_64 rng(101);
  for (int i = 0; i < 24; ++i) out.push_back(random_array<32>(rng));
  return out;
}

// The value of an encoding as the field reads it: bit 255 dropped, then mod p.
Bn reference_value(const Bytes32& bytes) {
  Bytes32 masked = bytes;
  masked[31] &= 0x7F;
  return bn_mod(bn_from_le(masked).get(), bn_prime_p().get());
}

std::string ref_hex(const Bn& v) { return to_hex(bn_to_le(v.get())); }

TEST(FieldElement, ArithmeticMatchesBignums) {
  const Bn p = bn_prime_p();
  const auto samples = sample_encodings();
  for (const Bytes32& ea : samples) {
    for (const Bytes32& eb : samples) {
      SCOPED_TRACE(to_hex(ea) + " " + to_hex(eb));
      const FieldElement a = FieldElement::from_bytes(ea), b = FieldElement::from_bytes(eb);
      const Bn ra = reference_value(ea), rb = reference_value(eb);
      EXPECT_EQ(to_hex((a + b).to_bytes()), ref_hex(bn_mod_add(ra.get(), rb.get(), p.get())));
      EXPECT_EQ(to_hex((a - b).to_bytes()), ref_hex(bn_mod_sub(ra.get(), rb.get(), p.get())));
      EXPECT_EQ(to_hex((a * b).to_bytes()), ref_hex(bn_mod_mul(ra.get(), rb.get(), p.get())));
      // Sums fed straight into a product, as the point formulas do.
      EXPECT_EQ(to_hex(((a + b) * (a + a)).to_bytes()),
                ref_hex(bn_mod_mul(bn_mod_add(ra.get(), rb.get(), p.get()).get(),
                                   bn_mod_add(ra.get(), ra.get(), p.get()).get(), p.get())));
    }
  }
}

TEST(FieldElement, UnaryOperationsMatchBignums) {
  const Bn p = bn_prime_p();
  Bn p_minus_2(BN_dup(p.get()));
  BN_sub_word(p_minus_2.get(), 2);
  Bn p58(BN_dup(p.get()));
  BN_sub_word(p58.get(), 5);
  BN_rshift(p58.get(), p58.get(), 3);
  for (const Bytes32& e : sample_encodings()) {
    SCOPED_TRACE(to_hex(e));
    const FieldElement a = FieldElement::from_bytes(e);
    const Bn ra = reference_value(e);
    Bn zero(BN_new());
    BN_zero(zero.get());
    EXPECT_EQ(to_hex(a.square().to_bytes()), ref_hex(bn_mod_mul(ra.get(), ra.get(), p.get())));
    EXPECT_EQ(to_hex((-a).to_bytes()), ref_hex(bn_mod_sub(zero.get(), ra.get(), p.get())));
    EXPECT_EQ(to_hex(a.square_n(3).to_bytes()), to_hex(a.square().square().square().to_bytes()));
    Bn inv(BN_new()), pow(BN_new());
    BN_mod_exp(inv.get(), ra.get(), p_minus_2.get(), p.get(), bn_ctx());
    BN_mod_exp(pow.get(), ra.get(), p58.get(), p.get(), bn_ctx());
    EXPECT_EQ(to_hex(a.invert().to_bytes()), ref_hex(inv));
    EXPECT_EQ(to_hex(a.pow_p58().to_bytes()), ref_hex(pow));
    Bn small(BN_new());
    BN_set_word(small.get(), 121666);
    EXPECT_EQ(to_hex(a.mul_small(121666).to_bytes()), ref_hex(bn_mod_mul(ra.get(), small.get(), p.get())));
    EXPECT_EQ(a.is_negative(), bn_to_le(ra.get())[0] & 1);
  }
}

TEST(FieldElement, EncodingEdges) {
  const auto p_bytes = hex_array<32>("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  EXPECT_EQ(FieldElement::from_bytes(p_bytes).to_bytes(), Bytes32{});
  // Limbs that hold exactly p, and p - 1.
  const FieldElement p_limbs{{(std::uint64_t{1} << 51) - 19, (std::uint64_t{1} << 51) - 1, (std::uint64_t{1} << 51) - 1,
                              (std::uint64_t{1} << 51) - 1, (std::uint64_t{1} << 51) - 1}};
  EXPECT_EQ(p_limbs.to_bytes(), Bytes32{});
  EXPECT_EQ(to_hex(FieldElement::minus_one().to_bytes()),
            "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  auto with_top = hex_array<32>("0900000000000000000000000000000000000000000000000000000000000080");
  EXPECT_EQ(FieldElement::from_bytes(with_top).to_bytes(), hex_array<32>("09"));
  for (const Bytes32& e : sample_encodings()) EXPECT_EQ(FieldElement::from_bytes(e).to_bytes()[31] & 0x80, 0);
}

TEST(FieldElement, ConstantsMatchTheirDefinitions) {
  const Bn p = bn_prime_p();
  Bn a(BN_new()), b(BN_new()), zero(BN_new());
  BN_zero(zero.get());
  BN_set_word(a.get(), 121665);
  BN_set_word(b.get(), 121666);
  const Bn d =
      bn_mod_mul(bn_mod_sub(zero.get(), a.get(), p.get()).get(), bn_mod_inverse(b.get(), p.get()).get(), p.get());
  EXPECT_EQ(to_hex(FieldElement::d().to_bytes()), ref_hex(d));
  EXPECT_EQ(to_hex(FieldElement::d2().to_bytes()), ref_hex(bn_mod_add(d.get(), d.get(), p.get())));
  const FieldElement i = FieldElement::sqrt_m1();
  EXPECT_EQ(to_hex(i.square().to_bytes()), to_hex(FieldElement::minus_one().to_bytes()));
  EXPECT_EQ(to_hex(i.to_bytes()).substr(0, 8), "b0a00e4a");
  Bn exp(BN_dup(p.get())), root(BN_new());
  BN_sub_word(exp.get(), 1);
  BN_rshift(exp.get(), exp.get(), 2);
  Bn two(BN_new());
  BN_set_word(two.get(), 2);
  BN_mod_exp(root.get(), two.get(), exp.get(), p.get(), bn_ctx());
  EXPECT_EQ(to_hex(i.to_bytes()), ref_hex(root));
}

TEST(FieldElement, InversionEdges) {
  EXPECT_EQ(FieldElement::zero().invert().to_bytes(), Bytes32{});
  EXPECT_EQ(FieldElement::one().invert().to_bytes(), hex_array<32>("01"));
  for (const Bytes32& e : sample_encodings()) {
    const FieldElement a = FieldElement::from_bytes(e);
    if (a.is_zero()) continue;
    SCOPED_TRACE(to_hex(e));
    EXPECT_EQ((a * a.invert()).to_bytes(), hex_array<32>("01"));
  }
}

TEST(FieldElement, SqrtRatio) {
  const Bn p = bn_prime_p();
  const auto zero_case = FieldElement::sqrt_ratio(FieldElement::zero(), FieldElement::from_bytes(hex_array<32>("07")));
  EXPECT_EQ(zero_case.is_square, 1);
  EXPECT_EQ(zero_case.root.to_bytes(), Bytes32{});
  EXPECT_EQ(FieldElement::sqrt_ratio(FieldElement::one(), FieldElement::zero()).is_square, 0);
  std::mt19937_64 rng(103);
  int squares = 0, non_squares = 0;
  for (int i = 0; i < 64; ++i) {
    const auto eu = random_array<32>(rng), ev = random_array<32>(rng);
    const FieldElement u = FieldElement::from_bytes(eu), v = FieldElement::from_bytes(ev);
    const Bn ru = reference_value(eu), rv = reference_value(ev);
    const Bn ratio = bn_mod_mul(ru.get(), bn_mod_inverse(rv.get(), p.get()).get(), p.get());
    Bn root(BN_new());
    const bool reference_square = BN_mod_sqrt(root.get(), ratio.get(), p.get(), bn_ctx()) != nullptr;
    ERR_clear_error();
    const auto result = FieldElement::sqrt_ratio(u, v);
    SCOPED_TRACE(to_hex(eu) + " / " + to_hex(ev));
    EXPECT_EQ(result.is_square == 1, reference_square);
    if (reference_square) {
      ++squares;
      EXPECT_EQ((result.root.square() * v).to_bytes(), u.to_bytes());
      EXPECT_EQ(result.root.is_negative(), 0);
    } else {
      ++non_squares;
    }
  }
  EXPECT_GT(squares, 0);
  EXPECT_GT(non_squares, 0);
}

TEST(FieldElement, MaskedOperations) {
  const FieldElement a = FieldElement::from_bytes(hex_array<32>("05")),
                     b = FieldElement::from_bytes(hex_array<32>("07"));
  EXPECT_EQ(FieldElement::select(a, b, 0).to_bytes(), a.to_bytes());
  EXPECT_EQ(FieldElement::select(a, b, 1).to_bytes(), b.to_bytes());
  FieldElement x = a, y = b;
  FieldElement::cswap(x, y, 0);
  EXPECT_EQ(x.to_bytes(), a.to_bytes());
  FieldElement::cswap(x, y, 1);
  EXPECT_EQ(x.to_bytes(), b.to_bytes());
  EXPECT_EQ(y.to_bytes(), a.to_bytes());
  EXPECT_EQ(a.cneg(1).to_bytes(), (-a).to_bytes());
  EXPECT_EQ(a.cneg(0).to_bytes(), a.to_bytes());
  EXPECT_EQ(FieldElement::ct_eq(a, b), 0);
  EXPECT_EQ(FieldElement::ct_eq(a, FieldElement::from_bytes(hex_array<32>("05"))), 1);
  // Different limbs, same element.
  const FieldElement p_plus_5{{(std::uint64_t{1} << 51) - 14, (std::uint64_t{1} << 51) - 1,
                               (std::uint64_t{1} << 51) - 1, (std::uint64_t{1} << 51) - 1,
                               (std::uint64_t{1} << 51) - 1}};
  EXPECT_EQ(FieldElement::ct_eq(a, p_plus_5), 1);
}

}  // namespace
}  // namespace zadazi::libsignal::curve
