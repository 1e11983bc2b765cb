#include "zadazi/noise/curve.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

namespace zadazi::noise {

PrivateKey::PrivateKey(std::span<const uint8_t, 32> bytes) { std::memcpy(bytes_.data(), bytes.data(), 32); }
PrivateKey::~PrivateKey() { wipe(); }
PrivateKey& PrivateKey::operator=(const PrivateKey& other) {
  if (this != &other) std::memcpy(bytes_.data(), other.bytes_.data(), 32);
  return *this;
}
void PrivateKey::wipe() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

namespace {

PublicKey derive_public(const std::array<uint8_t, 32>& scalar) {
  PublicKey pub{};
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size());
  size_t len = pub.size();
  if (key) EVP_PKEY_get_raw_public_key(key, pub.data(), &len);
  EVP_PKEY_free(key);
  return pub;
}

}  // namespace

KeyPair KeyPair::from_private(std::span<const uint8_t, 32> private_key) {
  std::array<uint8_t, 32> scalar{};
  std::memcpy(scalar.data(), private_key.data(), 32);
  scalar[0] &= 248;
  scalar[31] &= 127;
  scalar[31] |= 64;
  KeyPair pair;
  pair.public_key = derive_public(scalar);
  pair.private_key = PrivateKey(scalar);
  OPENSSL_cleanse(scalar.data(), scalar.size());
  return pair;
}

KeyPair KeyPair::generate() {
  std::array<uint8_t, 32> seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) std::abort();  // no randomness: nothing is safe
  KeyPair pair = from_private(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return pair;
}

std::expected<std::array<uint8_t, 32>, int> x25519(const PrivateKey& private_key,
                                                   std::span<const uint8_t, 32> public_key) {
  std::array<uint8_t, 32> shared{};
  EVP_PKEY* ours = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.bytes().data(), 32);
  EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), 32);
  EVP_PKEY_CTX* ctx = ours ? EVP_PKEY_CTX_new(ours, nullptr) : nullptr;
  size_t len = shared.size();
  const bool ok = ctx && theirs && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, theirs) == 1 &&
                  EVP_PKEY_derive(ctx, shared.data(), &len) == 1 && len == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(theirs);
  EVP_PKEY_free(ours);
  if (!ok) {
    OPENSSL_cleanse(shared.data(), shared.size());
    return std::unexpected(-1);
  }
  return shared;
}

}  // namespace zadazi::noise
