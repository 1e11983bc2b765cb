#include "zadazi/crypto/random.h"

#include <openssl/rand.h>

#include <cstdlib>

#include "zadazi/crypto/secret.h"

namespace zadazi::crypto {

void os_random(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

ChaChaRng::ChaChaRng() { os_random(key_); }

ChaChaRng::ChaChaRng(std::span<const std::uint8_t, 32> seed) noexcept {
  for (std::size_t i = 0; i < 32; ++i) key_[i] = seed[i];
}

ChaChaRng::~ChaChaRng() {
  secure_wipe(key_.data(), sizeof key_);
  secure_wipe(block_.data(), sizeof block_);
}

// One ChaCha20 block with a 64-bit block counter and a zero nonce: the RFC 8439 block function with the
// counter's high half in the first nonce word.
void ChaChaRng::refill() noexcept {
  std::array<std::uint8_t, 12> nonce{};
  for (std::size_t i = 0; i < 4; ++i) nonce[i] = static_cast<std::uint8_t>(counter_ >> (32 + 8 * i));
  auto bytes = chacha20_block(key_, static_cast<std::uint32_t>(counter_), nonce);
  for (std::size_t i = 0; i < 16; ++i) {
    const std::uint8_t* p = bytes.data() + 4 * i;
    block_[i] = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  }
  secure_wipe(bytes);
  ++counter_;
  index_ = 0;
}

std::uint32_t ChaChaRng::next_u32() noexcept {
  if (index_ == block_.size()) refill();
  ++drawn_;
  return block_[index_++];
}

void ChaChaRng::fill(std::span<std::uint8_t> out) noexcept {
  std::size_t at = 0;
  while (at < out.size()) {
    const std::uint32_t word = next_u32();
    for (std::size_t i = 0; i < 4 && at < out.size(); ++i) out[at++] = static_cast<std::uint8_t>(word >> (8 * i));
  }
}

ChaChaRng& thread_rng() {
  thread_local ChaChaRng rng;
  return rng;
}

}  // namespace zadazi::crypto
