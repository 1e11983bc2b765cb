#include "zadazi/libsignal/curve/scalar.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

#include "tests/bn_util.h"
#include "tests/test_util.h"
#include "zadazi/crypto/digest.h"

namespace zadazi::libsignal::curve {
namespace {

using namespace testing_util;
using Bytes32 = std::array<std::uint8_t, 32>;

constexpr const char* kL = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
constexpr const char* kLMinus1 = "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
constexpr const char* kLPlus1 = "eed3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

std::vector<Bytes32> wide_samples() {
  std::vector<Bytes32> out = {hex_array<32>("00"),
                              hex_array<32>("01"),
                              hex_array<32>(kLMinus1),
                              hex_array<32>(kL),
                              hex_array<32>(kLPlus1),
                              filled<32>(0xFF),
                              hex_array<32>("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff1f")};
  std::mt19937_64 rng(201);
  for (int i = 0; i < 24; ++i) out.push_back(random_array<32>(rng));
  return out;
}

std::string reduced_hex(std::span<const std::uint8_t> le) {
  return to_hex(bn_to_le(bn_mod(bn_from_le(le).get(), bn_order_l().get()).get()));
}

Bytes32 sodium_reduce32(const Bytes32& s) {
  unsigned char wide[64] = {};
  std::copy(s.begin(), s.end(), wide);
  Bytes32 out;
  crypto_core_ed25519_scalar_reduce(out.data(), wide);
  return out;
}

TEST(Scalar, ReductionMatchesBignumsAndLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  for (const Bytes32& s : wide_samples()) {
    SCOPED_TRACE(to_hex(s));
    const Scalar r = Scalar::from_bytes_reduced(s);
    EXPECT_EQ(to_hex(r.bytes), reduced_hex(s));
    EXPECT_EQ(to_hex(r.bytes), to_hex(sodium_reduce32(s)));
    EXPECT_EQ(Scalar::is_canonical(s), to_hex(r.bytes) == to_hex(s));
  }
  EXPECT_EQ(Scalar::from_bytes_reduced(hex_array<32>(kL)), Scalar::zero());
}

TEST(Scalar, DigestReductionMatchesBignumsAndLibsodium) {
  std::vector<std::array<std::uint8_t, 64>> digests = {std::array<std::uint8_t, 64>{}, filled<64>(0xFF)};
  std::mt19937_64 rng(203);
  for (int i = 0; i < 24; ++i) digests.push_back(random_array<64>(rng));
  for (const auto& d : digests) {
    SCOPED_TRACE(to_hex(d));
    const Scalar r = Scalar::from_digest(d);
    EXPECT_EQ(to_hex(r.bytes), reduced_hex(d));
    Bytes32 sodium;
    crypto_core_ed25519_scalar_reduce(sodium.data(), d.data());
    EXPECT_EQ(to_hex(r.bytes), to_hex(sodium));
  }
  // The running-state form finishes SHA-512 itself.
  crypto::Sha512 running;
  const std::uint8_t text[] = {'a', 'b', 'c'};
  running.update(text);
  EXPECT_EQ(Scalar::from_digest(running), Scalar::from_digest(crypto::sha512(text)));
}

TEST(Scalar, ArithmeticMatchesLibsodium) {
  std::vector<Scalar> values;
  for (const Bytes32& s : wide_samples()) values.push_back(Scalar::from_bytes_reduced(s));
  for (const Scalar& a : values) {
    Bytes32 neg;
    crypto_core_ed25519_scalar_negate(neg.data(), a.bytes.data());
    EXPECT_EQ(to_hex(Scalar::neg(a).bytes), to_hex(neg)) << to_hex(a.bytes);
    for (const Scalar& b : values) {
      SCOPED_TRACE(to_hex(a.bytes) + " " + to_hex(b.bytes));
      Bytes32 sum, diff, prod;
      crypto_core_ed25519_scalar_add(sum.data(), a.bytes.data(), b.bytes.data());
      crypto_core_ed25519_scalar_sub(diff.data(), a.bytes.data(), b.bytes.data());
      crypto_core_ed25519_scalar_mul(prod.data(), a.bytes.data(), b.bytes.data());
      EXPECT_EQ(to_hex(Scalar::add(a, b).bytes), to_hex(sum));
      EXPECT_EQ(to_hex(Scalar::sub(a, b).bytes), to_hex(diff));
      EXPECT_EQ(to_hex(Scalar::mul(a, b).bytes), to_hex(prod));
      // And the product against bignums, independently of libsodium.
      const Bn ref = bn_mod_mul(bn_from_le(a.bytes).get(), bn_from_le(b.bytes).get(), bn_order_l().get());
      EXPECT_EQ(to_hex(Scalar::mul(a, b).bytes), to_hex(bn_to_le(ref.get())));
    }
  }
}

TEST(Scalar, Edges) {
  EXPECT_EQ(Scalar::neg(Scalar::zero()), Scalar::zero());
  Scalar l_minus_1;
  l_minus_1.bytes = hex_array<32>(kLMinus1);
  EXPECT_EQ(Scalar::add(l_minus_1, Scalar::one()), Scalar::zero());
  EXPECT_EQ(Scalar::neg(Scalar::one()), l_minus_1);
  EXPECT_EQ(Scalar::select(0, Scalar::one(), l_minus_1), Scalar::one());
  EXPECT_EQ(Scalar::select(1, Scalar::one(), l_minus_1), l_minus_1);
  // (2^512 - 1) mod l
  EXPECT_EQ(to_hex(Scalar::from_digest(filled<64>(0xFF)).bytes), reduced_hex(filled<64>(0xFF)));
}

Bn signed_sum(std::span<const std::int8_t> digits, int shift) {
  Bn acc(BN_new()), term(BN_new());
  BN_zero(acc.get());
  for (std::size_t i = digits.size(); i-- > 0;) {
    BN_lshift(acc.get(), acc.get(), shift);
    const int d = digits[i];
    BN_set_word(term.get(), static_cast<unsigned long>(d < 0 ? -d : d));
    if (d < 0) {
      BN_sub(acc.get(), acc.get(), term.get());
    } else {
      BN_add(acc.get(), acc.get(), term.get());
    }
  }
  return acc;
}

TEST(Scalar, Radix16DigitsRebuildTheScalar) {
  for (const Bytes32& s : wide_samples()) {
    const Scalar a = Scalar::from_bytes_reduced(s);
    const auto e = a.radix16_digits();
    SCOPED_TRACE(to_hex(a.bytes));
    for (int i = 0; i < 63; ++i) {
      EXPECT_GE(e[i], -8);
      EXPECT_LT(e[i], 8);
    }
    EXPECT_EQ(BN_cmp(signed_sum(e, 4).get(), bn_from_le(a.bytes).get()), 0);
  }
}

TEST(Scalar, NonAdjacentForms) {
  for (unsigned width : {5u, 8u}) {
    for (const Bytes32& s : wide_samples()) {
      const Scalar a = Scalar::from_bytes_reduced(s);
      const auto naf = a.naf(width);
      SCOPED_TRACE(to_hex(a.bytes) + " width " + std::to_string(width));
      int last = -1000;
      for (int i = 0; i < 256; ++i) {
        if (naf[i] == 0) continue;
        EXPECT_EQ(naf[i] & 1, 1);
        EXPECT_LT(std::abs(naf[i]), 1 << (width - 1));
        EXPECT_GE(i - last, static_cast<int>(width));
        last = i;
      }
      EXPECT_EQ(BN_cmp(signed_sum(naf, 1).get(), bn_from_le(a.bytes).get()), 0);
    }
  }
  EXPECT_EQ(Scalar::zero().naf(5), (std::array<std::int8_t, 256>{}));
  auto one = Scalar::one().naf(5);
  EXPECT_EQ(one[0], 1);
  EXPECT_EQ(std::count(one.begin(), one.end(), 0), 255);
  Scalar s31;
  s31.bytes[0] = 31;
  auto n31 = s31.naf(5);
  EXPECT_EQ(n31[0], -1);
  EXPECT_EQ(n31[5], 1);
  EXPECT_EQ(std::count(n31.begin(), n31.end(), 0), 254);
}

}  // namespace
}  // namespace zadazi::libsignal::curve
