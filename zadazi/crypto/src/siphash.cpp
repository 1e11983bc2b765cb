#include "zadazi/crypto/siphash.h"

#include <array>
#include <bit>
#include <cstring>

#include "internal/siphash_rounds.h"
#include "zadazi/crypto/random.h"

namespace zadazi::crypto {
using crypto_internal::Stream;

std::uint64_t siphash13(SipKey key, std::span<const std::uint8_t> bytes) noexcept {
  Stream<1, 3> s(key);
  s.feed(bytes.data(), bytes.size());
  return s.finish();
}

std::uint64_t siphash13_text(SipKey key, std::string_view text) noexcept {
  Stream<1, 3> s(key);
  s.feed(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  const std::uint8_t end = 0xFF;
  s.feed(&end, 1);
  return s.finish();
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
