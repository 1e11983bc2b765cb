#include "zadazi/libsignal/curve/scalar.h"

#include "zadazi/crypto/digest.h"
#include "zadazi/crypto/secret.h"
#include "zadazi/libsignal/curve/field.h"

namespace zadazi::libsignal::curve {
namespace {

using u128 = unsigned __int128;
constexpr std::uint64_t kMask52 = (std::uint64_t{1} << 52) - 1;

// Five 52-bit limbs (the fifth holds the top 48 bits).
struct Scalar52 {
  std::uint64_t l[5];
};

constexpr Scalar52 kL = {{0x0002631a5cf5d3ed, 0x000dea2f79cd6581, 0x000000000014def9, 0, 0x0000100000000000}};
constexpr Scalar52 kR = {
    {0x000f48bd6721e6ed, 0x0003bab5ac67e45a, 0x000fffffeb35e51b, 0x000fffffffffffff, 0x00000fffffffffff}};
constexpr Scalar52 kRR = {
    {0x0009d265e952d13b, 0x000d63c715bea69f, 0x0005be65cb687604, 0x0003dceec73d217f, 0x000009411b7c309a}};
constexpr std::uint64_t kLFactor = 0x51da312547e1b;  // -l^-1 mod 2^52

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

Scalar52 unpack(const std::uint8_t* b) {
  std::uint64_t w[4];
  for (int i = 0; i < 4; ++i) w[i] = load64(b + 8 * i);
  return {{w[0] & kMask52, ((w[0] >> 52) | (w[1] << 12)) & kMask52, ((w[1] >> 40) | (w[2] << 24)) & kMask52,
           ((w[2] >> 28) | (w[3] << 36)) & kMask52, (w[3] >> 16)}};
}

Scalar pack(const Scalar52& s) {
  const std::uint64_t w[4] = {s.l[0] | (s.l[1] << 52), (s.l[1] >> 12) | (s.l[2] << 40), (s.l[2] >> 24) | (s.l[3] << 28),
                              (s.l[3] >> 36) | (s.l[4] << 16)};
  Scalar out;
  for (int i = 0; i < 4; ++i)
    for (int b = 0; b < 8; ++b) out.bytes[8 * i + b] = static_cast<std::uint8_t>(w[i] >> (8 * b));
  return out;
}

// a - b, plus l when it borrows (inputs below l, or below 2l for the Montgomery step).
Scalar52 sub52(const Scalar52& a, const Scalar52& b) {
  Scalar52 d;
  std::uint64_t borrow = 0;
  for (int i = 0; i < 5; ++i) {
    borrow = a.l[i] - (b.l[i] + (borrow >> 63));
    d.l[i] = borrow & kMask52;
  }
  const std::uint64_t mask = field_detail::mask_from_bit(borrow >> 63);
  std::uint64_t carry = 0;
  for (int i = 0; i < 5; ++i) {
    carry = (carry >> 52) + d.l[i] + (kL.l[i] & mask);
    d.l[i] = carry & kMask52;
  }
  return d;
}

Scalar52 add52(const Scalar52& a, const Scalar52& b) {
  Scalar52 s;
  std::uint64_t carry = 0;
  for (int i = 0; i < 5; ++i) {
    carry = a.l[i] + b.l[i] + (carry >> 52);
    s.l[i] = carry & kMask52;
  }
  return sub52(s, kL);
}

u128 m(std::uint64_t a, std::uint64_t b) { return u128(a) * b; }

std::array<u128, 9> mul_internal(const Scalar52& a, const Scalar52& b) {
  std::array<u128, 9> z;
  z[0] = m(a.l[0], b.l[0]);
  z[1] = m(a.l[0], b.l[1]) + m(a.l[1], b.l[0]);
  z[2] = m(a.l[0], b.l[2]) + m(a.l[1], b.l[1]) + m(a.l[2], b.l[0]);
  z[3] = m(a.l[0], b.l[3]) + m(a.l[1], b.l[2]) + m(a.l[2], b.l[1]) + m(a.l[3], b.l[0]);
  z[4] = m(a.l[0], b.l[4]) + m(a.l[1], b.l[3]) + m(a.l[2], b.l[2]) + m(a.l[3], b.l[1]) + m(a.l[4], b.l[0]);
  z[5] = m(a.l[1], b.l[4]) + m(a.l[2], b.l[3]) + m(a.l[3], b.l[2]) + m(a.l[4], b.l[1]);
  z[6] = m(a.l[2], b.l[4]) + m(a.l[3], b.l[3]) + m(a.l[4], b.l[2]);
  z[7] = m(a.l[3], b.l[4]) + m(a.l[4], b.l[3]);
  z[8] = m(a.l[4], b.l[4]);
  return z;
}

// limbs / R mod l, for limbs below l * R.
Scalar52 montgomery_reduce(const std::array<u128, 9>& z) {
  const Scalar52& L = kL;
  auto part1 = [](u128 sum, std::uint64_t& n) {
    n = (static_cast<std::uint64_t>(sum) * kLFactor) & kMask52;
    return (sum + m(n, kL.l[0])) >> 52;
  };
  auto part2 = [](u128 sum, std::uint64_t& w) {
    w = static_cast<std::uint64_t>(sum) & kMask52;
    return sum >> 52;
  };
  std::uint64_t n0, n1, n2, n3, n4, r0, r1, r2, r3;
  u128 c = part1(z[0], n0);
  c = part1(c + z[1] + m(n0, L.l[1]), n1);
  c = part1(c + z[2] + m(n0, L.l[2]) + m(n1, L.l[1]), n2);
  c = part1(c + z[3] + m(n1, L.l[2]) + m(n2, L.l[1]), n3);
  c = part1(c + z[4] + m(n0, L.l[4]) + m(n2, L.l[2]) + m(n3, L.l[1]), n4);
  c = part2(c + z[5] + m(n1, L.l[4]) + m(n3, L.l[2]) + m(n4, L.l[1]), r0);
  c = part2(c + z[6] + m(n2, L.l[4]) + m(n4, L.l[2]), r1);
  c = part2(c + z[7] + m(n3, L.l[4]), r2);
  c = part2(c + z[8] + m(n4, L.l[4]), r3);
  const Scalar52 r{{r0, r1, r2, r3, static_cast<std::uint64_t>(c)}};
  return sub52(r, kL);
}

Scalar52 montgomery_mul(const Scalar52& a, const Scalar52& b) { return montgomery_reduce(mul_internal(a, b)); }

void wipe52(Scalar52& s) { crypto::secure_wipe(s.l, sizeof s.l); }

}  // namespace

Scalar Scalar::from_bytes_reduced(std::span<const std::uint8_t, 32> b) noexcept {
  Scalar52 x = unpack(b.data());
  Scalar52 r = montgomery_mul(x, kR);
  const Scalar out = pack(r);
  wipe52(x);
  wipe52(r);
  return out;
}

Scalar Scalar::from_digest(std::span<const std::uint8_t, 64> digest) noexcept {
  std::uint64_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = load64(digest.data() + 8 * i);
  Scalar52 lo{{w[0] & kMask52, ((w[0] >> 52) | (w[1] << 12)) & kMask52, ((w[1] >> 40) | (w[2] << 24)) & kMask52,
               ((w[2] >> 28) | (w[3] << 36)) & kMask52, ((w[3] >> 16) | (w[4] << 48)) & kMask52}};
  Scalar52 hi{{(w[4] >> 4) & kMask52, ((w[4] >> 56) | (w[5] << 8)) & kMask52, ((w[5] >> 44) | (w[6] << 20)) & kMask52,
               ((w[6] >> 32) | (w[7] << 32)) & kMask52, w[7] >> 20}};
  Scalar52 a = montgomery_mul(lo, kR);
  Scalar52 b = montgomery_mul(hi, kRR);
  Scalar52 s = add52(a, b);
  const Scalar out = pack(s);
  crypto::secure_wipe(w, sizeof w);
  wipe52(lo);
  wipe52(hi);
  wipe52(a);
  wipe52(b);
  wipe52(s);
  return out;
}

Scalar Scalar::from_digest(crypto::Sha512& running) noexcept {
  crypto::Secret<64> digest(running.finalize());
  return from_digest(digest.span());
}

bool Scalar::is_canonical(std::span<const std::uint8_t, 32> b) noexcept {
  const Scalar52 x = unpack(b.data());
  // x - l borrows exactly when x < l.
  std::uint64_t borrow = 0;
  for (int i = 0; i < 5; ++i) borrow = x.l[i] - (kL.l[i] + (borrow >> 63));
  return (borrow >> 63) != 0;
}

Scalar Scalar::add(const Scalar& a, const Scalar& b) noexcept {
  Scalar52 s = add52(unpack(a.bytes.data()), unpack(b.bytes.data()));
  const Scalar out = pack(s);
  wipe52(s);
  return out;
}

Scalar Scalar::sub(const Scalar& a, const Scalar& b) noexcept {
  Scalar52 s = sub52(unpack(a.bytes.data()), unpack(b.bytes.data()));
  const Scalar out = pack(s);
  wipe52(s);
  return out;
}

Scalar Scalar::mul(const Scalar& a, const Scalar& b) noexcept {
  Scalar52 x = unpack(a.bytes.data()), y = unpack(b.bytes.data());
  Scalar52 ab = montgomery_mul(x, y);
  Scalar52 r = montgomery_mul(ab, kRR);
  const Scalar out = pack(r);
  wipe52(x);
  wipe52(y);
  wipe52(ab);
  wipe52(r);
  return out;
}

Scalar Scalar::neg(const Scalar& a) noexcept { return sub(zero(), a); }

Scalar Scalar::select(std::uint8_t flag, const Scalar& a, const Scalar& b) noexcept {
  const std::uint8_t m = static_cast<std::uint8_t>(field_detail::mask_from_bit(flag));
  Scalar out;
  for (int i = 0; i < 32; ++i) out.bytes[i] = a.bytes[i] ^ (m & (a.bytes[i] ^ b.bytes[i]));
  return out;
}

std::array<std::int8_t, 64> Scalar::radix16_digits() const noexcept {
  std::array<std::int8_t, 64> e;
  for (int i = 0; i < 32; ++i) {
    e[2 * i] = static_cast<std::int8_t>(bytes[i] & 15);
    e[2 * i + 1] = static_cast<std::int8_t>((bytes[i] >> 4) & 15);
  }
  for (int i = 0; i < 63; ++i) {
    const std::int8_t carry = static_cast<std::int8_t>((e[i] + 8) >> 4);
    e[i] = static_cast<std::int8_t>(e[i] - (carry << 4));
    e[i + 1] = static_cast<std::int8_t>(e[i + 1] + carry);
  }
  return e;
}

std::array<std::int8_t, 256> Scalar::naf(unsigned width) const noexcept {
  std::array<std::int8_t, 256> out{};
  std::uint64_t x[5] = {};
  for (int i = 0; i < 4; ++i) x[i] = load64(bytes.data() + 8 * i);
  const std::uint64_t width_pow = std::uint64_t{1} << width;
  const std::uint64_t window_mask = width_pow - 1;
  unsigned pos = 0;
  std::uint64_t carry = 0;
  while (pos < 256) {
    const unsigned idx = pos / 64, bit = pos % 64;
    std::uint64_t bits = x[idx] >> bit;
    if (bit + width > 64) bits |= x[idx + 1] << (64 - bit);
    const std::uint64_t window = carry + (bits & window_mask);
    if ((window & 1) == 0) {
      pos += 1;
      continue;
    }
    if (window < width_pow / 2) {
      carry = 0;
      out[pos] = static_cast<std::int8_t>(window);
    } else {
      carry = 1;
      out[pos] = static_cast<std::int8_t>(static_cast<std::int64_t>(window) - static_cast<std::int64_t>(width_pow));
    }
    pos += width;
  }
  return out;
}

void Scalar::wipe() noexcept { crypto::secure_wipe(bytes.data(), bytes.size()); }

}  // namespace zadazi::libsignal::curve
