#include "zadazi/crypto/random.h"

#include <openssl/rand.h>

#include <bit>
#include <cstdlib>

#include "zadazi/crypto/wipe.h"

namespace zadazi::crypto {
namespace {

void quarter(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) noexcept {
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 7);
}

std::uint32_t load_le32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

void os_random(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

ChaChaRng::ChaChaRng() {
  std::array<std::uint8_t, 32> seed;
  os_random(seed);
  for (std::size_t i = 0; i < 8; ++i) key_[i] = load_le32(seed.data() + 4 * i);
  secure_wipe(seed);
}

ChaChaRng::ChaChaRng(std::span<const std::uint8_t, 32> seed) noexcept {
  for (std::size_t i = 0; i < 8; ++i) key_[i] = load_le32(seed.data() + 4 * i);
}

ChaChaRng::~ChaChaRng() {
  secure_wipe(key_.data(), sizeof key_);
  secure_wipe(block_.data(), sizeof block_);
}

// One ChaCha20 block (RFC 8439 layout, 64-bit block counter, zero nonce).
void ChaChaRng::refill() noexcept {
  std::array<std::uint32_t, 16> in = {0x61707865,
                                      0x3320646e,
                                      0x79622d32,
                                      0x6b206574,
                                      key_[0],
                                      key_[1],
                                      key_[2],
                                      key_[3],
                                      key_[4],
                                      key_[5],
                                      key_[6],
                                      key_[7],
                                      static_cast<std::uint32_t>(counter_),
                                      static_cast<std::uint32_t>(counter_ >> 32),
                                      0,
                                      0};
  block_ = in;
  for (int round = 0; round < 10; ++round) {
    quarter(block_, 0, 4, 8, 12);
    quarter(block_, 1, 5, 9, 13);
    quarter(block_, 2, 6, 10, 14);
    quarter(block_, 3, 7, 11, 15);
    quarter(block_, 0, 5, 10, 15);
    quarter(block_, 1, 6, 11, 12);
    quarter(block_, 2, 7, 8, 13);
    quarter(block_, 3, 4, 9, 14);
  }
  for (std::size_t i = 0; i < 16; ++i) block_[i] += in[i];
  secure_wipe(in.data(), sizeof in);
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
