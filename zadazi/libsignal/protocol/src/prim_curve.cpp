// Curve25519 operations of the engine.
#include <openssl/evp.h>

#include "internal/prim.h"

namespace zadazi::libsignal::prim_internal {

std::optional<Secret32> x25519(const Secret32& private_key, const Key32& public_key) {
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32);
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), 32);
  EVP_PKEY_CTX* ctx = priv ? EVP_PKEY_CTX_new(priv, nullptr) : nullptr;
  Secret32 out;
  std::size_t len = 32;
  const bool ok = ctx != nullptr && pub != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                  EVP_PKEY_derive_set_peer(ctx, pub) == 1 && EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pub);
  EVP_PKEY_free(priv);
  if (!ok) return std::nullopt;
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < 32; ++i) acc |= out[i];
  if (acc == 0) return std::nullopt;
  return out;
}

Key32 public_from_private(const Secret32& private_key) {
  Key32 out{};
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32);
  std::size_t len = 32;
  if (priv != nullptr) (void)EVP_PKEY_get_raw_public_key(priv, out.data(), &len);
  EVP_PKEY_free(priv);
  return out;
}

bool xeddsa_verify(const Key32&, ByteView, ByteView) { return false; }

std::optional<std::array<std::uint8_t, 64>> xeddsa_sign(const Secret32&, ByteView, RandomSource&) {
  return std::nullopt;
}

struct SigningEntry {
  Key32 public_key{};
  Secret32 private_key;
};
struct VerifyingEntry {
  Key32 public_key{};
};

std::shared_ptr<const SigningEntry> make_signing_entry(const Secret32& private_key) {
  return std::make_shared<const SigningEntry>(SigningEntry{public_from_private(private_key), private_key});
}
bool signing_entry_matches(const SigningEntry& e, const Key32& public_key, const Secret32& private_key) {
  return e.public_key == public_key && e.private_key.equals(private_key);
}
std::optional<std::array<std::uint8_t, 64>> sign_with_entry(const SigningEntry&, const Secret32& private_key,
                                                            ByteView message, RandomSource& rng) {
  return xeddsa_sign(private_key, message, rng);
}
std::shared_ptr<const VerifyingEntry> make_verifying_entry(const Key32& public_key) {
  return std::make_shared<const VerifyingEntry>(VerifyingEntry{public_key});
}
bool verifying_entry_matches(const VerifyingEntry& e, const Key32& public_key) { return e.public_key == public_key; }
bool verifying_entry_valid(const VerifyingEntry&) { return false; }
bool verify_with_entry(const VerifyingEntry& e, ByteView message, ByteView signature64) {
  return xeddsa_verify(e.public_key, message, signature64);
}

}  // namespace zadazi::libsignal::prim_internal
