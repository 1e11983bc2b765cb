#include "tandrel/audio/stream_clock.h"

#include <algorithm>
#include <limits>

namespace tandrel::audio {

Position StreamClock::position() noexcept {
  std::uint64_t p = base.load(std::memory_order_acquire);
  const std::uint32_t rate = sample_rate.load(std::memory_order_acquire);
  if (rate != 0) {
    const auto elapsed = static_cast<unsigned __int128>(frames.load(std::memory_order_acquire)) * 1'000'000'000u / rate;
    const std::uint64_t d = ignore_delay.load(std::memory_order_acquire) ? 0 : delay.load(std::memory_order_acquire);
    if (elapsed >= d) {
      const unsigned __int128 sum = static_cast<unsigned __int128>(p) + (elapsed - d);
      p = sum > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                          : static_cast<std::uint64_t>(sum);
    }
  }
  std::uint64_t seen = reported.load(std::memory_order_acquire);
  while (p > seen && !reported.compare_exchange_weak(seen, p, std::memory_order_acq_rel)) {
  }
  return Position(std::max(p, seen));
}

void StreamClock::restart(std::uint32_t rate) noexcept {
  const std::uint64_t p = position().count();
  base.store(p, std::memory_order_release);
  frames.store(0, std::memory_order_release);
  delay.store(0, std::memory_order_release);
  sample_rate.store(rate, std::memory_order_release);
}

}  // namespace tandrel::audio
