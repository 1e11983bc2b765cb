#include "zadazi/appstate/lthash.h"

#include <platform/log/log.h>
#include <zadazi/crypto/digest.h>

#include <bit>
#include <cstring>
#include <string_view>

namespace zadazi::appstate {
namespace {

constexpr std::string_view kTermInfo = "WhatsApp Patch Integrity";
constexpr std::uint64_t kHigh = 0x8000800080008000ULL;  // the top bit of each of the four lanes of a word
static_assert(std::endian::native == std::endian::little, "lanes are read as little-endian words");

}  // namespace

LtHash lthash_term(crypto::ByteView value_mac) {
  LtHash term{};
  if (!crypto::hkdf_sha256_zero_salt(value_mac, crypto::as_bytes(kTermInfo), term)) platform::log::panic("hkdf expand");
  return term;
}

void lthash_combine(LtHash& hash, const LtHash& term, LtHashDirection direction) noexcept {
  for (std::size_t off = 0; off < hash.size(); off += 8) {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, hash.data() + off, 8);
    std::memcpy(&b, term.data() + off, 8);
    // The low 15 bits of every lane together; the top bits fixed up by XOR so that no carry crosses a lane.
    const std::uint64_t r = direction == LtHashDirection::Add ? ((a & ~kHigh) + (b & ~kHigh)) ^ ((a ^ b) & kHigh)
                                                              : ((a | kHigh) - (b & ~kHigh)) ^ ((a ^ ~b) & kHigh);
    std::memcpy(hash.data() + off, &r, 8);
  }
}

void lthash_apply(LtHash& hash, crypto::ByteView value_mac, LtHashDirection direction) {
  lthash_combine(hash, lthash_term(value_mac), direction);
}

}  // namespace zadazi::appstate
