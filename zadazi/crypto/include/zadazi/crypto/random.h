// Random sources: the operating system's generator (through the platform's CSPRNG), the thread's generators,
// and two ChaCha20 stream generators over the RFC 8439 block function: `ChaChaBlockRng`, which buffers 64
// words refilled four blocks at a time, and `ChaChaRng`, which buffers one 16-word block and counts the
// words it hands out. Both wipe their key and buffer when they go away.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "zadazi/crypto/errors.h"

namespace zadazi::crypto {

// A source that fills buffers; it may fail.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  [[nodiscard]] virtual std::expected<void, RandomError> fill(std::span<std::uint8_t> out) = 0;
};

// Fills from the calling thread's cryptographically secure generator. Never fails (the process stops if the
// platform generator cannot be seeded at all).
void thread_rng_fill(std::span<std::uint8_t> out) noexcept;

// RandomSource over thread_rng_fill.
class ThreadRandom final : public RandomSource {
 public:
  [[nodiscard]] std::expected<void, RandomError> fill(std::span<std::uint8_t> out) override;
};

// The RFC 8439 ChaCha20 block function: 64 bytes of keystream for (key, block counter, nonce).
[[nodiscard]] std::array<std::uint8_t, 64> chacha20_block(std::span<const std::uint8_t, 32> key, std::uint32_t counter,
                                                          std::span<const std::uint8_t, 12> nonce) noexcept;

// ChaCha20 stream generator: key = seed, nonce = 0, block counter from 0; output words are taken in order from
// a buffer of 64 32-bit words (four blocks). An unseeded generator seeds itself from the operating system on
// first use. Wiped on release. Not for concurrent use.
class ChaChaBlockRng final : public RandomSource {
 public:
  ChaChaBlockRng() noexcept;  // unseeded
  explicit ChaChaBlockRng(std::span<const std::uint8_t, 32> seed) noexcept;
  ChaChaBlockRng(const ChaChaBlockRng&) = delete;
  ChaChaBlockRng& operator=(const ChaChaBlockRng&) = delete;
  ~ChaChaBlockRng() override;

  [[nodiscard]] static ChaChaBlockRng from_thread_rng() noexcept;

  [[nodiscard]] bool seeded() const noexcept { return seeded_; }
  [[nodiscard]] std::uint32_t next_u32() noexcept;
  // Whole 32-bit words in order, little-endian; a trailing partial word uses the low bytes of one more word.
  void fill_bytes(std::span<std::uint8_t> out) noexcept;
  [[nodiscard]] std::expected<void, RandomError> fill(std::span<std::uint8_t> out) override;

 private:
  void refill() noexcept;

  std::array<std::uint8_t, 32> key_{};
  std::array<std::uint32_t, 64> buffer_{};
  std::uint64_t block_counter_ = 0;
  std::size_t index_ = 64;
  bool seeded_ = false;
};

class ChaChaRng {
 public:
  // Seeded from the operating system's random source.
  ChaChaRng();
  // Deterministic stream for tests and derived generators.
  explicit ChaChaRng(std::span<const std::uint8_t, 32> seed) noexcept;
  ChaChaRng(const ChaChaRng&) = delete;
  ChaChaRng& operator=(const ChaChaRng&) = delete;
  ~ChaChaRng();

  [[nodiscard]] std::uint32_t next_u32() noexcept;
  void fill(std::span<std::uint8_t> out) noexcept;

  // Number of 32-bit words handed out so far.
  [[nodiscard]] std::uint64_t words_drawn() const noexcept { return drawn_; }

 private:
  void refill() noexcept;

  std::array<std::uint8_t, 32> key_{};
  std::uint64_t counter_ = 0;
  std::array<std::uint32_t, 16> block_{};
  std::size_t index_ = 16;
  std::uint64_t drawn_ = 0;
};

// The calling thread's generator.
[[nodiscard]] ChaChaRng& thread_rng();

// Fills `out` from the operating system's random source (aborts when it is unavailable).
void os_random(std::span<std::uint8_t> out);

}  // namespace zadazi::crypto
