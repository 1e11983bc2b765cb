#include "zadazi/crypto/secret.h"

#include <openssl/crypto.h>

namespace zadazi::crypto {

void secure_wipe(std::vector<std::uint8_t>& bytes) noexcept {
  bytes.resize(bytes.capacity());  // the tail beyond the size may hold old bytes too
  secure_wipe(bytes.data(), bytes.size());
  bytes.clear();
}

bool constant_time_equal(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zadazi::crypto
