// OpenSSL bignum helpers: the independent reference arithmetic of the curve tests.
#pragma once

#include <openssl/bn.h>
#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace zadazi::libsignal::curve::testing_util {

struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

inline BN_CTX* bn_ctx() {
  thread_local std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> ctx(BN_CTX_new(), BN_CTX_free);
  return ctx.get();
}

inline Bn bn_from_le(std::span<const std::uint8_t> bytes) {
  return Bn(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

inline Bn bn_from_dec(const char* dec) {
  BIGNUM* b = nullptr;
  BN_dec2bn(&b, dec);
  return Bn(b);
}

inline Bn bn_prime_p() {
  Bn p(BN_new());
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  return p;
}

inline Bn bn_order_l() {
  Bn l = bn_from_dec("27742317777372353535851937790883648493");
  BN_set_bit(l.get(), 252);
  return l;
}

template <std::size_t N = 32>
std::array<std::uint8_t, N> bn_to_le(const BIGNUM* b) {
  std::array<std::uint8_t, N> out{};
  BN_bn2lebinpad(b, out.data(), static_cast<int>(N));
  return out;
}

inline Bn bn_mod(const BIGNUM* a, const BIGNUM* m) {
  Bn r(BN_new());
  BN_nnmod(r.get(), a, m, bn_ctx());
  return r;
}

inline Bn bn_mod_mul(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m) {
  Bn r(BN_new());
  BN_mod_mul(r.get(), a, b, m, bn_ctx());
  return r;
}

inline Bn bn_mod_add(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m) {
  Bn r(BN_new());
  BN_mod_add(r.get(), a, b, m, bn_ctx());
  return r;
}

inline Bn bn_mod_sub(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m) {
  Bn r(BN_new());
  BN_mod_sub(r.get(), a, b, m, bn_ctx());
  return r;
}

inline Bn bn_mod_inverse(const BIGNUM* a, const BIGNUM* m) {
  Bn r(BN_new());
  if (BN_is_zero(a)) return r;
  BN_mod_inverse(r.get(), a, m, bn_ctx());
  return r;
}

// Edwards y = (u - 1) / (u + 1) of a Montgomery u, encoded with sign bit 0.
inline std::array<std::uint8_t, 32> montgomery_to_edwards(std::span<const std::uint8_t, 32> u_bytes) {
  const Bn p = bn_prime_p();
  std::array<std::uint8_t, 32> masked;
  std::copy(u_bytes.begin(), u_bytes.end(), masked.begin());
  masked[31] &= 0x7F;
  const Bn u = bn_mod(bn_from_le(masked).get(), p.get());
  Bn one(BN_new());
  BN_one(one.get());
  const Bn num = bn_mod_sub(u.get(), one.get(), p.get());
  const Bn den = bn_mod_add(u.get(), one.get(), p.get());
  const Bn y = bn_mod_mul(num.get(), bn_mod_inverse(den.get(), p.get()).get(), p.get());
  return bn_to_le(y.get());
}

}  // namespace zadazi::libsignal::curve::testing_util
