// X25519 through OpenSSL until the engine's own curve arithmetic replaces it.
#include <openssl/evp.h>

#include <cstdlib>

#include "zadazi/crypto/wipe.h"
#include "zadazi/keys/curve.h"

namespace zadazi::keys::curve {

void clamp(std::span<std::uint8_t, 32> scalar) noexcept {
  scalar[0] &= 0xF8;
  scalar[31] &= 0x3F;
  scalar[31] |= 0x40;
}

std::array<std::uint8_t, 32> public_from_private(std::span<const std::uint8_t, 32> private_key) noexcept {
  std::array<std::uint8_t, 32> scalar;
  for (std::size_t i = 0; i < 32; ++i) scalar[i] = private_key[i];
  clamp(scalar);
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size());
  crypto::secure_wipe(scalar);
  if (pkey == nullptr) std::abort();  // only on exhausted memory: any 32 bytes are a valid scalar
  std::array<std::uint8_t, 32> out{};
  std::size_t len = out.size();
  const int ok = EVP_PKEY_get_raw_public_key(pkey, out.data(), &len);
  EVP_PKEY_free(pkey);
  if (ok != 1 || len != out.size()) std::abort();
  return out;
}

}  // namespace zadazi::keys::curve
