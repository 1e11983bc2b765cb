#include "zadazi/noise/curve.h"

#include <cstring>

#include "zadazi/libsignal/crypto/random.h"
#include "zadazi/libsignal/crypto/secret.h"
#include "zadazi/libsignal/curve/keys.h"

namespace zadazi::noise {

namespace curve = libsignal::curve;
namespace crypto = libsignal::crypto;

PrivateKey::PrivateKey(std::span<const uint8_t, 32> bytes) { std::memcpy(bytes_.data(), bytes.data(), 32); }
PrivateKey::~PrivateKey() { wipe(); }
PrivateKey& PrivateKey::operator=(const PrivateKey& other) {
  if (this != &other) std::memcpy(bytes_.data(), other.bytes_.data(), 32);
  return *this;
}
void PrivateKey::wipe() { crypto::secure_wipe(bytes_.data(), bytes_.size()); }

KeyPair KeyPair::from_private(std::span<const uint8_t, 32> private_key) {
  // Kept clamped so the stored bytes are the scalar actually used.
  crypto::SecretBytes<32> scalar(private_key);
  curve::clamp(scalar.span());
  KeyPair pair;
  pair.public_key = curve::PrivateKey(scalar.array()).public_key().bytes();
  pair.private_key = PrivateKey(scalar.span());
  return pair;
}

KeyPair KeyPair::generate() {
  crypto::SecretBytes<32> seed;
  crypto::thread_rng_fill(seed.span());
  return from_private(seed.span());
}

std::expected<std::array<uint8_t, 32>, int> x25519(const PrivateKey& private_key,
                                                   std::span<const uint8_t, 32> public_key) {
  const curve::PrivateKey ours(private_key.bytes());
  auto shared = ours.agree(curve::PublicKey(public_key));
  if (!shared) return std::unexpected(-1);
  return shared->array();
}

}  // namespace zadazi::noise
