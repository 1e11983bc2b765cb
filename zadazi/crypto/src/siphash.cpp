#include "zadazi/crypto/siphash.h"

#include <array>
#include <cstring>

#include "zadazi/base/redaction.h"
#include "zadazi/crypto/random.h"

namespace zadazi::crypto {

// One SipHash-1-3 in the process: the log redaction's.
std::uint64_t siphash13(SipKey key, std::span<const std::uint8_t> bytes) noexcept {
  return base::siphash13(key.k0, key.k1, bytes);
}

std::uint64_t siphash13_text(SipKey key, std::string_view text) noexcept {
  return base::redaction_hash_keyed(key.k0, key.k1, text);
}

SipKey random_sip_key() {
  std::array<std::uint8_t, 16> bytes;
  os_random(bytes);
  SipKey key;
  std::memcpy(&key.k0, bytes.data(), 8);
  std::memcpy(&key.k1, bytes.data() + 8, 8);
  return key;
}

}  // namespace zadazi::crypto
