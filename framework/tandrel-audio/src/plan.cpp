#include "tandrel/audio/plan.h"

#include <algorithm>
#include <limits>

namespace tandrel::audio::plan {

std::uint32_t duration_frames(std::chrono::nanoseconds d, std::uint32_t rate) noexcept {
  const auto ns = static_cast<unsigned __int128>(std::max<std::int64_t>(d.count(), 0));
  const unsigned __int128 f = ns * rate / 1'000'000'000u;
  const std::uint32_t capped = f > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                             : static_cast<std::uint32_t>(f);
  return capped == 0 ? 1 : capped;
}

std::vector<StreamAttempt> attempts(const PlanRequest& request, const DeviceConfig& defaults,
                                    const std::optional<BufferRange>& buffer_range,
                                    const std::vector<SupportedRange>& ranges) {
  const std::uint16_t channels = request.channels != 0 ? request.channels : defaults.channels;
  std::vector<std::uint32_t> rates;
  if (request.preferred_rate && *request.preferred_rate != 0) rates.push_back(*request.preferred_rate);
  if (rates.empty() || rates.front() != defaults.sample_rate) rates.push_back(defaults.sample_rate);

  std::vector<StreamAttempt> out;
  const auto add = [&out](StreamAttempt a) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  // Buffer entries all share the channel count and format, so whole-attempt equality is entry equality.
  const BufferRequest buffer = request.buffer.value_or(DriverDefault{});
  if (!std::holds_alternative<DriverDefault>(buffer)) {
    for (const std::uint32_t r : rates) {
      std::uint32_t f = 0;
      if (const auto* frames = std::get_if<BufferFrames>(&buffer)) {
        f = frames->n == 0 ? 1 : frames->n;
      } else {
        f = duration_frames(std::get<BufferDuration>(buffer).d, r);
      }
      add({f, r, channels, defaults.format});
      if (buffer_range && buffer_range->max > 0 && buffer_range->min <= buffer_range->max) {
        const std::uint32_t clamped =
            f < buffer_range->min ? std::max(buffer_range->min, 1u) : std::min(f, buffer_range->max);
        add({clamped, r, channels, defaults.format});
      }
    }
  }
  for (const std::uint32_t r : rates) add({std::nullopt, r, channels, defaults.format});
  for (const auto& range : ranges) {
    const std::uint32_t rate = range.min_rate > range.max_rate
                                   ? defaults.sample_rate
                                   : std::clamp(defaults.sample_rate, range.min_rate, range.max_rate);
    add({std::nullopt, rate, range.channels, range.format});
  }
  return out;
}

}  // namespace tandrel::audio::plan
