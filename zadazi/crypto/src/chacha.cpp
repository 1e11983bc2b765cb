#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

#include "zadazi/crypto/random.h"
#include "zadazi/crypto/secret.h"

namespace zadazi::crypto {
namespace {

constexpr std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void quarter_round(std::uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 7);
}

std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// 16 output words of the block function for the given initial state.
void chacha20_words(const std::uint32_t (&input)[16], std::uint32_t* out) {
  std::uint32_t x[16];
  std::memcpy(x, input, sizeof x);
  for (int i = 0; i < 10; ++i) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) out[i] = x[i] + input[i];
  secure_wipe(x, sizeof x);
}

void initial_state(std::uint32_t (&state)[16], const std::uint8_t* key, std::uint32_t counter,
                   const std::uint8_t* nonce) {
  state[0] = 0x61707865;
  state[1] = 0x3320646e;
  state[2] = 0x79622d32;
  state[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) state[4 + i] = load32(key + 4 * i);
  state[12] = counter;
  for (int i = 0; i < 3; ++i) state[13 + i] = load32(nonce + 4 * i);
}

}  // namespace

void thread_rng_fill(std::span<std::uint8_t> out) noexcept {
  // OpenSSL keeps a private DRBG per thread, seeded from the operating system.
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, std::size_t{1} << 30);
    if (RAND_priv_bytes(out.data() + done, static_cast<int>(chunk)) != 1) std::abort();
    done += chunk;
  }
}

std::expected<void, RandomError> ThreadRandom::fill(std::span<std::uint8_t> out) {
  thread_rng_fill(out);
  return {};
}

std::array<std::uint8_t, 64> chacha20_block(std::span<const std::uint8_t, 32> key, std::uint32_t counter,
                                            std::span<const std::uint8_t, 12> nonce) noexcept {
  std::uint32_t state[16];
  initial_state(state, key.data(), counter, nonce.data());
  std::uint32_t words[16];
  chacha20_words(state, words);
  std::array<std::uint8_t, 64> out;
  for (int i = 0; i < 16; ++i)
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
  secure_wipe(state, sizeof state);
  secure_wipe(words, sizeof words);
  return out;
}

ChaChaBlockRng::ChaChaBlockRng() noexcept = default;

ChaChaBlockRng::ChaChaBlockRng(std::span<const std::uint8_t, 32> seed) noexcept : seeded_(true) {
  std::memcpy(key_.data(), seed.data(), 32);
}

ChaChaBlockRng::~ChaChaBlockRng() {
  secure_wipe(key_.data(), key_.size());
  secure_wipe(buffer_.data(), sizeof buffer_);
}

ChaChaBlockRng ChaChaBlockRng::from_thread_rng() noexcept {
  Secret<32> seed;
  thread_rng_fill(seed.span());
  return ChaChaBlockRng(seed.span());
}

void ChaChaBlockRng::refill() noexcept {
  if (!seeded_) {
    thread_rng_fill(key_);
    seeded_ = true;
  }
  static constexpr std::uint8_t kZeroNonce[12] = {};
  std::uint32_t state[16];
  initial_state(state, key_.data(), 0, kZeroNonce);
  for (int block = 0; block < 4; ++block) {
    // A 64-bit block counter: the low half in the counter word, the high half in the first nonce word.
    state[12] = static_cast<std::uint32_t>(block_counter_);
    state[13] = static_cast<std::uint32_t>(block_counter_ >> 32);
    chacha20_words(state, buffer_.data() + 16 * block);
    ++block_counter_;
  }
  secure_wipe(state, sizeof state);
  index_ = 0;
}

std::uint32_t ChaChaBlockRng::next_u32() noexcept {
  if (index_ >= buffer_.size()) refill();
  const std::uint32_t v = buffer_[index_];
  buffer_[index_++] = 0;
  return v;
}

void ChaChaBlockRng::fill_bytes(std::span<std::uint8_t> out) noexcept {
  std::size_t i = 0;
  while (i < out.size()) {
    const std::uint32_t w = next_u32();
    for (int b = 0; b < 4 && i < out.size(); ++b, ++i) out[i] = static_cast<std::uint8_t>(w >> (8 * b));
  }
}

std::expected<void, RandomError> ChaChaBlockRng::fill(std::span<std::uint8_t> out) {
  fill_bytes(out);
  return {};
}

}  // namespace zadazi::crypto
