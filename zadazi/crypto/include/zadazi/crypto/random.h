// A ChaCha20 stream generator seeded from the operating system: the per-thread source of key material.
// It hands out 32-bit words from a 16-word block buffer, refilled when exhausted; its key is wiped when it
// goes away.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace zadazi::crypto {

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
