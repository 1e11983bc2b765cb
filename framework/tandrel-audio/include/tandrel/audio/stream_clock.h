// A stream's clock: the position that its owner reads, made of the frames that the sample path has passed
// since the last opening and the latency it measured; it never goes back, across reopenings too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tandrel::audio {

// Nanoseconds, unsigned: a saturated position reads as the 64-bit maximum.
using Position = std::chrono::duration<std::uint64_t, std::nano>;

struct StreamClock {
  std::atomic<std::uint64_t> base{0};
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> delay{0};
  std::atomic<std::uint64_t> reported{0};
  std::atomic<std::uint64_t> discontinuities{0};
  std::atomic<std::uint32_t> sample_rate{0};
  std::atomic<bool> ignore_delay{false};

  // The current position; never smaller than one returned before.
  [[nodiscard]] Position position() noexcept;
  // What an accepted opening does: the position so far becomes the base, counting starts again at `rate`.
  void restart(std::uint32_t rate) noexcept;
};

}  // namespace tandrel::audio
