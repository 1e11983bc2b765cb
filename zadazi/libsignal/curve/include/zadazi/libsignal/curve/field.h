// Elements of GF(2^255 - 19) in five 51-bit limbs. Every operation is total and runs in constant time; the
// value is canonical only in the 32-byte encoding, so equality is decided there (`ct_eq`).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace zadazi::libsignal::curve {

namespace field_detail {
inline constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

inline std::uint64_t load8(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Hides a value from the optimiser so masks built from it never become branches.
inline std::uint64_t barrier(std::uint64_t v) noexcept {
  __asm__("" : "+r"(v));
  return v;
}

// All-ones when bit is 1, zero when 0.
inline std::uint64_t mask_from_bit(std::uint64_t bit) noexcept { return 0 - barrier(bit & 1); }
}  // namespace field_detail

struct FieldSqrtRatio;

struct FieldElement {
  std::uint64_t l[5];

  static constexpr FieldElement zero() noexcept { return {{0, 0, 0, 0, 0}}; }
  static constexpr FieldElement one() noexcept { return {{1, 0, 0, 0, 0}}; }
  static constexpr FieldElement minus_one() noexcept {
    return {{2251799813685228, 2251799813685247, 2251799813685247, 2251799813685247, 2251799813685247}};
  }
  // d = -121665/121666
  static constexpr FieldElement d() noexcept {
    return {{929955233495203, 466365720129213, 1662059464998953, 2033849074728123, 1442794654840575}};
  }
  static constexpr FieldElement d2() noexcept {
    return {{1859910466990425, 932731440258426, 1072319116312658, 1815898335770999, 633789495995903}};
  }
  // 2^((p-1)/4), a square root of -1
  static constexpr FieldElement sqrt_m1() noexcept {
    return {{1718705420411056, 234908883556509, 2233514472574048, 2117202627021982, 765476049583133}};
  }

  // Bit 255 is ignored; values of p or more stand for their residue.
  static FieldElement from_bytes(std::span<const std::uint8_t, 32> b) noexcept {
    using field_detail::kMask51;
    using field_detail::load8;
    return {{load8(b.data()) & kMask51, (load8(b.data() + 6) >> 3) & kMask51, (load8(b.data() + 12) >> 6) & kMask51,
             (load8(b.data() + 19) >> 1) & kMask51, (load8(b.data() + 24) >> 12) & kMask51}};
  }

  // Canonical little-endian encoding; bit 255 is always 0.
  std::array<std::uint8_t, 32> to_bytes() const noexcept {
    using field_detail::kMask51;
    FieldElement t = reduced();
    std::uint64_t q = (t.l[0] + 19) >> 51;
    q = (t.l[1] + q) >> 51;
    q = (t.l[2] + q) >> 51;
    q = (t.l[3] + q) >> 51;
    q = (t.l[4] + q) >> 51;
    t.l[0] += 19 * q;
    t.l[1] += t.l[0] >> 51;
    t.l[0] &= kMask51;
    t.l[2] += t.l[1] >> 51;
    t.l[1] &= kMask51;
    t.l[3] += t.l[2] >> 51;
    t.l[2] &= kMask51;
    t.l[4] += t.l[3] >> 51;
    t.l[3] &= kMask51;
    t.l[4] &= kMask51;
    std::array<std::uint8_t, 32> s{};
    const std::uint64_t words[4] = {t.l[0] | (t.l[1] << 51), (t.l[1] >> 13) | (t.l[2] << 38),
                                    (t.l[2] >> 26) | (t.l[3] << 25), (t.l[3] >> 39) | (t.l[4] << 12)};
    for (int w = 0; w < 4; ++w)
      for (int i = 0; i < 8; ++i) s[w * 8 + i] = static_cast<std::uint8_t>(words[w] >> (8 * i));
    return s;
  }

  // One carry pass: limbs below 2^51 plus a small carry in l0.
  FieldElement reduced() const noexcept {
    using field_detail::kMask51;
    std::uint64_t c0 = l[0] >> 51, c1 = l[1] >> 51, c2 = l[2] >> 51, c3 = l[3] >> 51, c4 = l[4] >> 51;
    return {{(l[0] & kMask51) + c4 * 19, (l[1] & kMask51) + c0, (l[2] & kMask51) + c1, (l[3] & kMask51) + c2,
             (l[4] & kMask51) + c3}};
  }

  friend FieldElement operator+(const FieldElement& a, const FieldElement& b) noexcept {
    return {{a.l[0] + b.l[0], a.l[1] + b.l[1], a.l[2] + b.l[2], a.l[3] + b.l[3], a.l[4] + b.l[4]}};
  }
  // (a + 16p) - b, then one carry pass.
  friend FieldElement operator-(const FieldElement& a, const FieldElement& b) noexcept {
    constexpr std::uint64_t k0 = (std::uint64_t{1} << 55) - 304, k = (std::uint64_t{1} << 55) - 16;
    return FieldElement{
        {a.l[0] + k0 - b.l[0], a.l[1] + k - b.l[1], a.l[2] + k - b.l[2], a.l[3] + k - b.l[3], a.l[4] + k - b.l[4]}}
        .reduced();
  }
  FieldElement operator-() const noexcept { return zero() - *this; }

  friend FieldElement operator*(const FieldElement& a, const FieldElement& b) noexcept {
    using u128 = unsigned __int128;
    const std::uint64_t b1 = b.l[1] * 19, b2 = b.l[2] * 19, b3 = b.l[3] * 19, b4 = b.l[4] * 19;
    const u128 c0 =
        u128(a.l[0]) * b.l[0] + u128(a.l[4]) * b1 + u128(a.l[3]) * b2 + u128(a.l[2]) * b3 + u128(a.l[1]) * b4;
    u128 c1 = u128(a.l[1]) * b.l[0] + u128(a.l[0]) * b.l[1] + u128(a.l[4]) * b2 + u128(a.l[3]) * b3 + u128(a.l[2]) * b4;
    u128 c2 =
        u128(a.l[2]) * b.l[0] + u128(a.l[1]) * b.l[1] + u128(a.l[0]) * b.l[2] + u128(a.l[4]) * b3 + u128(a.l[3]) * b4;
    u128 c3 = u128(a.l[3]) * b.l[0] + u128(a.l[2]) * b.l[1] + u128(a.l[1]) * b.l[2] + u128(a.l[0]) * b.l[3] +
              u128(a.l[4]) * b4;
    u128 c4 = u128(a.l[4]) * b.l[0] + u128(a.l[3]) * b.l[1] + u128(a.l[2]) * b.l[2] + u128(a.l[1]) * b.l[3] +
              u128(a.l[0]) * b.l[4];
    return carry(c0, c1, c2, c3, c4);
  }

  FieldElement square() const noexcept { return square_n(1); }

  // Squares k >= 1 times in a row.
  FieldElement square_n(unsigned k) const noexcept {
    using u128 = unsigned __int128;
    FieldElement a = *this;
    do {
      const std::uint64_t a3_19 = a.l[3] * 19, a4_19 = a.l[4] * 19;
      const u128 c0 = u128(a.l[0]) * a.l[0] + 2 * (u128(a.l[1]) * a4_19 + u128(a.l[2]) * a3_19);
      const u128 c1 = u128(a.l[3]) * a3_19 + 2 * (u128(a.l[0]) * a.l[1] + u128(a.l[2]) * a4_19);
      const u128 c2 = u128(a.l[1]) * a.l[1] + 2 * (u128(a.l[0]) * a.l[2] + u128(a.l[4]) * a3_19);
      const u128 c3 = u128(a.l[4]) * a4_19 + 2 * (u128(a.l[0]) * a.l[3] + u128(a.l[1]) * a.l[2]);
      const u128 c4 = u128(a.l[2]) * a.l[2] + 2 * (u128(a.l[0]) * a.l[4] + u128(a.l[1]) * a.l[3]);
      a = carry(c0, c1, c2, c3, c4);
    } while (--k != 0);
    return a;
  }

  // a * n for a small constant n (below 2^32).
  FieldElement mul_small(std::uint32_t n) const noexcept {
    using u128 = unsigned __int128;
    return carry(u128(l[0]) * n, u128(l[1]) * n, u128(l[2]) * n, u128(l[3]) * n, u128(l[4]) * n);
  }

  // x^(p-2); the inverse of zero is zero.
  FieldElement invert() const noexcept;
  // x^((p-5)/8)
  FieldElement pow_p58() const noexcept;

  // Square root of u/v (RFC 8032 decoding step); r*sqrt(-1) when u/v is -1 times a square.
  static FieldSqrtRatio sqrt_ratio(const FieldElement& u, const FieldElement& v) noexcept;

  // Lowest bit of the canonical encoding.
  std::uint8_t is_negative() const noexcept { return to_bytes()[0] & 1; }
  std::uint8_t is_zero() const noexcept { return ct_eq(*this, zero()); }

  // 1 when equal, 0 otherwise; no early exit.
  static std::uint8_t ct_eq(const FieldElement& a, const FieldElement& b) noexcept {
    const auto x = a.to_bytes(), y = b.to_bytes();
    std::uint64_t diff = 0;
    for (int i = 0; i < 32; ++i) diff |= std::uint64_t(x[i] ^ y[i]);
    return static_cast<std::uint8_t>(((diff - 1) >> 63) & 1);
  }

  // flag 1 picks b, 0 picks a.
  static FieldElement select(const FieldElement& a, const FieldElement& b, std::uint8_t flag) noexcept {
    const std::uint64_t m = field_detail::mask_from_bit(flag);
    FieldElement r;
    for (int i = 0; i < 5; ++i) r.l[i] = a.l[i] ^ (m & (a.l[i] ^ b.l[i]));
    return r;
  }
  static void cswap(FieldElement& a, FieldElement& b, std::uint8_t flag) noexcept {
    const std::uint64_t m = field_detail::mask_from_bit(flag);
    for (int i = 0; i < 5; ++i) {
      const std::uint64_t t = m & (a.l[i] ^ b.l[i]);
      a.l[i] ^= t;
      b.l[i] ^= t;
    }
  }
  FieldElement cneg(std::uint8_t flag) const noexcept { return select(*this, -*this, flag); }
  FieldElement abs() const noexcept { return cneg(is_negative()); }

 private:
  static FieldElement carry(unsigned __int128 c0, unsigned __int128 c1, unsigned __int128 c2, unsigned __int128 c3,
                            unsigned __int128 c4) noexcept {
    using field_detail::kMask51;
    c1 += static_cast<std::uint64_t>(c0 >> 51);
    c2 += static_cast<std::uint64_t>(c1 >> 51);
    c3 += static_cast<std::uint64_t>(c2 >> 51);
    c4 += static_cast<std::uint64_t>(c3 >> 51);
    const std::uint64_t top = static_cast<std::uint64_t>(c4 >> 51);
    FieldElement r{{static_cast<std::uint64_t>(c0) & kMask51, static_cast<std::uint64_t>(c1) & kMask51,
                    static_cast<std::uint64_t>(c2) & kMask51, static_cast<std::uint64_t>(c3) & kMask51,
                    static_cast<std::uint64_t>(c4) & kMask51}};
    r.l[0] += top * 19;
    r.l[1] += r.l[0] >> 51;
    r.l[0] &= kMask51;
    return r;
  }
};

struct FieldSqrtRatio {
  std::uint8_t is_square;  // 1 or 0
  FieldElement root;       // always even
};

}  // namespace zadazi::libsignal::curve
