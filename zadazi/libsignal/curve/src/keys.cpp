#include "zadazi/libsignal/curve/keys.h"

#include <cstring>

#include "zadazi/base/try.h"
#include "zadazi/crypto/digest.h"
#include "zadazi/libsignal/curve/edwards.h"
#include "zadazi/libsignal/curve/field.h"
#include "zadazi/libsignal/curve/scalar.h"

namespace zadazi::libsignal::curve {

void clamp(std::span<std::uint8_t, 32> key) noexcept {
  key[0] &= 0xF8;
  key[31] &= 0x3F;
  key[31] |= 0x40;
}

PublicKey::PublicKey(std::span<const std::uint8_t, 32> bytes) noexcept { std::memcpy(bytes_.data(), bytes.data(), 32); }

std::expected<PublicKey, CurveError> PublicKey::decode(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty()) return std::unexpected(CurveError::NoKeyTypeIdentifier);
  if (bytes.size() == 33 && bytes[0] == kKeyTypeDjb) return PublicKey(bytes.subspan<1, 32>());
  if (bytes.size() == 32) return PublicKey(bytes.first<32>());
  return std::unexpected(CurveError::InvalidKey);
}

std::array<std::uint8_t, 33> PublicKey::serialize() const noexcept {
  std::array<std::uint8_t, 33> out;
  out[0] = kKeyTypeDjb;
  std::memcpy(out.data() + 1, bytes_.data(), 32);
  return out;
}

std::array<std::uint8_t, 32> x25519(std::span<const std::uint8_t, 32> scalar,
                                    std::span<const std::uint8_t, 32> u) noexcept {
  crypto::Secret<32> k(scalar);
  clamp(k.span());
  const FieldElement x1 = FieldElement::from_bytes(u);
  FieldElement x2 = FieldElement::one(), z2 = FieldElement::zero(), x3 = x1, z3 = FieldElement::one();
  std::uint8_t swap = 0;
  for (int t = 254; t >= 0; --t) {
    const std::uint8_t bit = (k[static_cast<std::size_t>(t) / 8] >> (t % 8)) & 1;
    swap ^= bit;
    FieldElement::cswap(x2, x3, swap);
    FieldElement::cswap(z2, z3, swap);
    swap = bit;
    const FieldElement a = x2 + z2, aa = a.square();
    const FieldElement b = x2 - z2, bb = b.square();
    const FieldElement e = aa - bb;
    const FieldElement c = x3 + z3, d = x3 - z3;
    const FieldElement da = d * a, cb = c * b;
    x3 = (da + cb).square();
    z3 = x1 * (da - cb).square();
    x2 = aa * bb;
    z2 = e * (bb + e.mul_small(121666));
  }
  FieldElement::cswap(x2, x3, swap);
  FieldElement::cswap(z2, z3, swap);
  const auto out = (x2 * z2.invert()).to_bytes();
  crypto::secure_wipe(&x2, sizeof x2);
  crypto::secure_wipe(&z2, sizeof z2);
  crypto::secure_wipe(&x3, sizeof x3);
  crypto::secure_wipe(&z3, sizeof z3);
  crypto::secure_wipe(&swap, sizeof swap);
  return out;
}

PrivateKey::PrivateKey(const PrivateKey& other) noexcept : bytes_(other.bytes_) {
  if (other.has_signing_key()) {
    slot_ = other.slot_;
    slot_state_.store(2, std::memory_order_release);
  }
}

PrivateKey& PrivateKey::operator=(const PrivateKey& other) noexcept {
  if (this == &other) return *this;
  bytes_ = other.bytes_;
  if (other.has_signing_key()) {
    slot_ = other.slot_;
    slot_state_.store(2, std::memory_order_release);
  } else {
    slot_ = ExpandedSigningKey();
    slot_state_.store(0, std::memory_order_release);
  }
  return *this;
}

void PrivateKey::wipe() noexcept {
  bytes_.wipe();
  slot_ = ExpandedSigningKey();
  slot_state_.store(0, std::memory_order_release);
}

std::expected<PrivateKey, CurveError> PrivateKey::decode(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() != 32) return std::unexpected(CurveError::InvalidKey);
  return PrivateKey(bytes.first<32>());
}

PublicKey PrivateKey::public_key() const noexcept {
  crypto::Secret<32> k = bytes_;
  clamp(k.span());
  Scalar s = Scalar::from_bytes_reduced(k.span());
  EdwardsPoint e = mul_base(s);
  const PublicKey out(e.to_montgomery_bytes());
  s.wipe();
  crypto::secure_wipe(&e, sizeof e);
  return out;
}

std::expected<SharedSecret, CurveError> PrivateKey::agree(const PublicKey& peer) const noexcept {
  SharedSecret shared(x25519(bytes_.span(), peer.bytes()));
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < 32; ++i) acc |= shared[i];
  if (acc == 0) return std::unexpected(CurveError::Crypto);
  return shared;
}

const ExpandedSigningKey& PrivateKey::signing_key() const noexcept {
  std::uint8_t state = slot_state_.load(std::memory_order_acquire);
  if (state == 2) return slot_;
  std::uint8_t expected = 0;
  if (slot_state_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    slot_ = ExpandedSigningKey::from_private(bytes_.span());
    slot_state_.store(2, std::memory_order_release);
    slot_state_.notify_all();
    return slot_;
  }
  while ((state = slot_state_.load(std::memory_order_acquire)) != 2) slot_state_.wait(state, std::memory_order_acquire);
  return slot_;
}

KeyPair KeyPair::from_private(const PrivateKey& key) noexcept { return {key.public_key(), key}; }

KeyPair KeyPair::generate() noexcept {
  crypto::Secret<32> k;
  crypto::thread_rng_fill(k.span());
  return from_private(k.span());
}

KeyPair KeyPair::generate(crypto::ChaChaBlockRng& rng) noexcept {
  crypto::Secret<32> k;
  rng.fill_bytes(k.span());
  return from_private(k.span());
}

KeyPair KeyPair::generate(crypto::ChaChaRng& rng) noexcept {
  crypto::Secret<32> k;
  rng.fill(k.span());
  return from_private(k.span());
}

KeyPair KeyPair::from_private(std::span<const std::uint8_t, 32> scalar) noexcept {
  crypto::Secret<32> k(scalar);
  clamp(k.span());
  return from_private(PrivateKey(k.span()));
}

ExpandedSigningKey ExpandedSigningKey::from_private(std::span<const std::uint8_t, 32> private_key) noexcept {
  crypto::Secret<32> k(private_key);
  clamp(k.span());
  Scalar a0 = Scalar::from_bytes_reduced(k.span());
  const std::array<std::uint8_t, 32> e = mul_base(a0).compress();
  const std::uint8_t sign = e[31] >> 7;
  Scalar neg = Scalar::neg(a0);
  Scalar a = Scalar::select(sign, a0, neg);
  ExpandedSigningKey out;
  std::memcpy(out.bytes_.data(), a.bytes.data(), 32);
  std::memcpy(out.bytes_.data() + 32, e.data(), 32);
  out.bytes_[63] &= 0x7F;
  a0.wipe();
  neg.wipe();
  a.wipe();
  return out;
}

namespace {
constexpr std::uint8_t kNoncePrefix[32] = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
}

Signature ExpandedSigningKey::sign_with_nonce(std::span<const std::uint8_t> message,
                                              std::span<const std::uint8_t, 64> random) const noexcept {
  crypto::Sha512 hash;
  hash.update(kNoncePrefix);
  hash.update(scalar_bytes());
  hash.update(message);
  hash.update(random);
  Scalar r = Scalar::from_digest(hash);
  const std::array<std::uint8_t, 32> big_r = mul_base(r).compress();
  hash.update(big_r);
  hash.update(edwards_public());
  hash.update(message);
  const Scalar h = Scalar::from_digest(hash);
  Scalar a;
  std::memcpy(a.bytes.data(), scalar_bytes().data(), 32);
  Scalar ha = Scalar::mul(h, a);
  const Scalar s = Scalar::add(r, ha);
  Signature sig;
  std::memcpy(sig.data(), big_r.data(), 32);
  std::memcpy(sig.data() + 32, s.bytes.data(), 32);
  r.wipe();
  a.wipe();
  ha.wipe();
  return sig;
}

std::expected<Signature, crypto::RandomError> ExpandedSigningKey::sign(std::span<const std::uint8_t> message,
                                                                       crypto::RandomSource& random) const {
  crypto::Secret<64> z;
  TRY(random.fill(z.span()));
  return sign_with_nonce(message, z.span());
}

std::expected<Signature, crypto::RandomError> sign_with_private_key(std::span<const std::uint8_t, 32> private_key,
                                                                    std::span<const std::uint8_t> message,
                                                                    crypto::RandomSource& random) {
  crypto::Secret<64> z;
  TRY(random.fill(z.span()));
  const ExpandedSigningKey key = ExpandedSigningKey::from_private(private_key);
  return key.sign_with_nonce(message, z.span());
}

std::shared_ptr<const SigningKeyCacheEntry> SigningKeyCacheEntry::make(std::span<const std::uint8_t, 32> private_key) {
  auto entry = std::make_shared<SigningKeyCacheEntry>();
  entry->signing_key = ExpandedSigningKey::from_private(private_key);
  entry->public_key = PrivateKey(private_key).public_key();
  entry->private_key = crypto::Secret<32>(private_key);
  return entry;
}

std::expected<Signature, crypto::RandomError> sign_with_cached_key(const SigningKeyCacheEntry* entry,
                                                                   std::span<const std::uint8_t, 32> private_key,
                                                                   std::span<const std::uint8_t> message,
                                                                   crypto::RandomSource& random) {
  if (entry != nullptr && crypto::constant_time_equal(entry->private_key.span(), private_key))
    return entry->signing_key.sign(message, random);
  return sign_with_private_key(private_key, message, random);
}

namespace {

// Whether the 32 bytes are the canonical encoding of a value below p.
bool below_p(const std::array<std::uint8_t, 32>& u) noexcept {
  if (u[31] & 0x80) return false;
  if (u[31] != 0x7F) return true;
  for (int i = 1; i < 31; ++i)
    if (u[i] != 0xFF) return true;
  return u[0] < 0xED;
}

constexpr Scalar kOrder = {{0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10}};

}  // namespace

// The Edwards image of u with sign 0 in affine form, from one exponentiation: with n = u - 1, m = u + 1,
// num = n^2 - m^2 and den = d n^2 + m^2, r = 1/sqrt(num den m^2) gives x = r num m (x^2 = num/den) and
// 1/m = r^2 num den m, hence y = n/m. Equal to from_montgomery followed by compress, one inversion cheaper.
std::optional<VerifyingKey> VerifyingKey::prepare(const PublicKey& key) noexcept {
  if (!below_p(key.bytes())) return std::nullopt;
  const FieldElement u = FieldElement::from_bytes(key.bytes());
  const FieldElement n = u - FieldElement::one();
  const FieldElement m = u + FieldElement::one();
  if (m.is_zero()) return std::nullopt;  // u = -1 has no image
  const FieldElement nn = n.square(), mm = m.square();
  const FieldElement num = nn - mm;
  const FieldElement den = FieldElement::d() * nn + mm;
  // num = 0 gives x = 0: the points (0, +-1), both of small order.
  if (num.is_zero()) return std::nullopt;
  const FieldElement num_den = num * den;
  const auto [is_square, r] = FieldElement::sqrt_ratio(FieldElement::one(), num_den * mm);
  if (!is_square) return std::nullopt;
  const FieldElement x = (r * num * m).abs();
  const FieldElement m_inv = r.square() * num_den * m;
  const FieldElement y = n * m_inv;
  const EdwardsPoint a{x, y, FieldElement::one(), x * y};
  if (a.is_small_order()) return std::nullopt;
  VerifyingKey out;
  out.point_even_ = a;
  out.edwards_even_ = y.to_bytes();
  return out;
}

bool VerifyingKey::verify(std::span<const std::uint8_t> message,
                          std::span<const std::uint8_t, 64> signature) const noexcept {
  const std::uint8_t sign = signature[63] >> 7;
  Scalar s;
  std::memcpy(s.bytes.data(), signature.data() + 32, 32);
  s.bytes[31] &= 0x7F;
  if (s.bytes[31] >= 0x20) return false;
  s = Scalar::sub(s, kOrder);  // s < 2^253 < 2l: one conditional subtraction
  // The sign bit only negates A (x is never 0 for a point of large order) and sets bit 255 of its encoding.
  const EdwardsPoint a = sign ? point_even_.negate() : point_even_;
  std::array<std::uint8_t, 32> a_bytes = edwards_even_;
  a_bytes[31] |= static_cast<std::uint8_t>(sign << 7);

  crypto::Sha512 hash;
  hash.update(signature.first<32>());
  hash.update(a_bytes);
  hash.update(message);
  const Scalar h = Scalar::from_digest(hash);
  const EdwardsPoint r = double_scalar_mul_base(Scalar::neg(h), a, s);
  const std::array<std::uint8_t, 32> r_bytes = r.compress();
  return crypto::constant_time_equal(r_bytes, signature.first<32>());
}

bool PublicKey::verify_signature(std::span<const std::uint8_t> message,
                                 std::span<const std::uint8_t, 64> signature) const noexcept {
  const std::optional<VerifyingKey> key = VerifyingKey::prepare(*this);
  return key && key->verify(message, signature);
}

}  // namespace zadazi::libsignal::curve
