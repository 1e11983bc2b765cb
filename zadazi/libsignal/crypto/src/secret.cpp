#include "zadazi/libsignal/crypto/secret.h"

#include <openssl/crypto.h>

namespace zadazi::libsignal::crypto {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (size != 0) OPENSSL_cleanse(data, size);
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zadazi::libsignal::crypto
