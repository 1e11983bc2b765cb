#include "zadazi/noise/curve.h"

namespace zadazi::noise {

std::expected<std::array<uint8_t, 32>, int> x25519(const PrivateKey& private_key,
                                                   std::span<const uint8_t, 32> public_key) {
  auto shared = private_key.agree(PublicKey(public_key));
  if (!shared) return std::unexpected(-1);
  return shared->array();
}

}  // namespace zadazi::noise
