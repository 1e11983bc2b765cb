#include "tandrel/audio/sample_path.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "tandrel/audio/mmcss.h"

namespace tandrel::audio {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// x × scale, the fraction dropped, saturated to [lo, hi]; NaN gives 0.
template <typename I>
I scaled(float x, float scale, I lo, I hi) noexcept {
  if (std::isnan(x)) return 0;
  const float y = x * scale;
  if (y >= static_cast<float>(hi)) return hi;
  if (y <= static_cast<float>(lo)) return lo;
  return static_cast<I>(y);
}

std::uint64_t saturated_ns(unsigned __int128 v) noexcept {
  return v > kU64Max ? kU64Max : static_cast<std::uint64_t>(v);
}

}  // namespace

std::uint64_t instant_ns(Instant t) noexcept {
  if (t.secs < 0) return 0;
  return saturated_ns(static_cast<unsigned __int128>(t.secs) * 1'000'000'000u + t.nanos);
}

std::size_t SampleRing::push(std::span<const float> samples) noexcept {
  const std::size_t size = buffer_.size();
  std::size_t head = head_.load(std::memory_order_relaxed);
  const std::size_t tail = tail_.load(std::memory_order_acquire);
  const std::size_t used = head >= tail ? head - tail : size - (tail - head);
  const std::size_t n = std::min(samples.size(), size - 1 - used);
  for (std::size_t i = 0; i < n; ++i) {
    buffer_[head] = samples[i];
    head = head + 1 == size ? 0 : head + 1;
  }
  head_.store(head, std::memory_order_release);
  return n;
}

std::size_t SampleRing::pop(std::span<float> out) noexcept {
  const std::size_t size = buffer_.size();
  std::size_t tail = tail_.load(std::memory_order_relaxed);
  const std::size_t head = head_.load(std::memory_order_acquire);
  std::size_t n = 0;
  while (n < out.size() && tail != head) {
    out[n++] = buffer_[tail];
    tail = tail + 1 == size ? 0 : tail + 1;
  }
  tail_.store(tail, std::memory_order_release);
  return n;
}

void OutputShared::reconfigure(std::uint32_t sample_rate, std::uint16_t channels) {
  if (processor) processor->configure(sample_rate, channels);
  if (sample_rate == 0 || channels == 0) return;
  if (mixer && mixer_rate == sample_rate && mixer_channels == channels) return;
  BuiltMixer built = make_mixer(sample_rate, channels);
  mixer = std::move(built.mixer);
  mixer_rate = sample_rate;
  mixer_channels = channels;
  idle = true;
  std::lock_guard lock(mixer_slot->mutex);
  mixer_slot->controller = std::move(built.controller);
}

void ContinuityTracker::run(unsigned __int128 start, std::uint64_t frames, std::size_t count, std::uint64_t channels,
                            std::uint32_t sample_rate, const StreamState& state, StreamClock& clock) noexcept {
  if (start == 0 || count < std::max<std::uint64_t>(channels, 1) || sample_rate == 0) {
    previous_end.reset();
    return;
  }
  const unsigned __int128 duration = static_cast<unsigned __int128>(frames) * 1'000'000'000u / sample_rate;
  const std::uint64_t pauses = state.pause_count.load(std::memory_order_acquire);
  if (previous_end && previous_pause_count == pauses && *previous_end + duration / 2 < start) {
    clock.discontinuities.fetch_add(1, std::memory_order_relaxed);
  }
  previous_end = start + duration;
  previous_pause_count = pauses;
}

std::size_t chunk_frames(std::optional<std::uint32_t> fixed_frames) noexcept {
  if (!fixed_frames) return 4096;
  return std::clamp<std::size_t>(*fixed_frames, 1, 16384);
}

void remix_channels(std::span<const float> source, std::uint64_t source_channels, std::uint64_t destination_channels,
                    std::vector<float>& out) {
  const std::uint64_t s = std::max<std::uint64_t>(source_channels, 1);
  const std::uint64_t d = std::max<std::uint64_t>(destination_channels, 1);
  const std::size_t frames = source.size() / s;
  out.assign(frames * d, 0.0f);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* in = source.data() + f * s;
    float* o = out.data() + f * d;
    if (s == 1) {
      std::fill(o, o + d, in[0]);
    } else if (d >= 2) {
      std::copy(in, in + std::min(s, d), o);
    } else {
      float sum = 0.0f;
      for (std::uint64_t c = 0; c < s; ++c) sum += in[c];
      o[0] = sum / static_cast<float>(s);
    }
  }
}

// Capture rules: exact power-of-two divisors, unsigned formats first re-centred in integers.
template <SampleFormat F>
float to_float(ContainerT<F> v) noexcept {
  using enum SampleFormat;
  if constexpr (F == I8) return static_cast<float>(v) * 0x1p-7f;
  if constexpr (F == I16) return static_cast<float>(v) * 0x1p-15f;
  if constexpr (F == I24) return static_cast<float>(v) * 0x1p-23f;
  if constexpr (F == I32) return static_cast<float>(v) * 0x1p-31f;
  if constexpr (F == I64) return static_cast<float>(v) * 0x1p-63f;
  if constexpr (F == U8) return static_cast<float>(static_cast<int>(v) - 128) * 0x1p-7f;
  if constexpr (F == U16) return static_cast<float>(static_cast<int>(v) - 32768) * 0x1p-15f;
  if constexpr (F == U24) return static_cast<float>(static_cast<std::int64_t>(v) - 8388608) * 0x1p-23f;
  if constexpr (F == U32) return static_cast<float>(static_cast<std::int64_t>(v) - 2147483648LL) * 0x1p-31f;
  if constexpr (F == U64) return static_cast<float>(static_cast<std::int64_t>(v ^ (std::uint64_t{1} << 63))) * 0x1p-63f;
  if constexpr (F == F32) return v;
  if constexpr (F == F64) return static_cast<float>(v);
}

template <SampleFormat F>
ContainerT<F> from_float(float x) noexcept {
  using enum SampleFormat;
  using L32 = std::numeric_limits<std::int32_t>;
  using L64 = std::numeric_limits<std::int64_t>;
  if constexpr (F == I8) return scaled<std::int8_t>(x, 0x1p7f, -128, 127);
  if constexpr (F == I16) return scaled<std::int16_t>(x, 0x1p15f, -32768, 32767);
  if constexpr (F == I24) return scaled<std::int32_t>(x, 0x1p23f, L32::min(), L32::max());
  if constexpr (F == I32) return scaled<std::int32_t>(x, 0x1p31f, L32::min(), L32::max());
  if constexpr (F == I64) return scaled<std::int64_t>(x, 0x1p63f, L64::min(), L64::max());
  if constexpr (F == U8) return static_cast<std::uint8_t>(from_float<I8>(x) + 128);
  if constexpr (F == U16) return static_cast<std::uint16_t>(from_float<I16>(x) + 32768);
  if constexpr (F == U24) return static_cast<std::uint32_t>(from_float<I24>(x)) + 8388608u;
  if constexpr (F == U32) return static_cast<std::uint32_t>(from_float<I32>(x)) ^ 0x8000'0000u;
  if constexpr (F == U64) return static_cast<std::uint64_t>(from_float<I64>(x)) ^ (std::uint64_t{1} << 63);
  if constexpr (F == F32) return x;
  if constexpr (F == F64) return static_cast<double>(x);
}

template <SampleFormat F>
ContainerT<F> zero_level() noexcept {
  return from_float<F>(0.0f);
}

namespace stream {

template <SampleFormat F>
void input_data_callback(InputCallbackState& s, std::span<const ContainerT<F>> data, const InputTiming& timing) {
  mmcss::join();
  const std::size_t count = data.size();
  s.scratch.clear();
  s.scratch.resize(count);
  for (std::size_t i = 0; i < count; ++i) s.scratch[i] = to_float<F>(data[i]);
  std::span<const float> samples = s.scratch;
  if (s.application_channels != s.device_channels) {
    remix_channels(s.scratch, s.device_channels, s.application_channels, s.remix);
    samples = s.remix;
  }
  if (std::unique_lock lock(s.producer->mutex, std::try_to_lock); lock && s.producer->queue) {
    (void)s.producer->queue->push(samples);
  }
  const std::uint64_t callback_ns = instant_ns(timing.callback);
  const std::uint64_t capture_ns = instant_ns(timing.capture);
  const std::uint64_t latency = capture_ns <= callback_ns ? callback_ns - capture_ns : 0;
  const std::uint64_t frames = count / std::max<std::uint64_t>(s.device_channels, 1);
  s.tracker.run(capture_ns, frames, count, s.device_channels, s.sample_rate, *s.state, *s.clock);
  s.clock->ignore_delay.store(true, std::memory_order_relaxed);
  s.clock->delay.store(latency, std::memory_order_relaxed);
  s.clock->frames.fetch_add(frames, std::memory_order_relaxed);
}

template <SampleFormat F>
void output_data_callback(OutputCallbackState& s, std::span<ContainerT<F>> data, const OutputTiming& timing) {
  const std::uint64_t playback_ns = instant_ns(timing.playback);
  s.latest_playback_ns = std::max(s.latest_playback_ns, playback_ns);
  mmcss::join();
  const std::uint64_t feed = s.state->feed_count.load(std::memory_order_acquire);
  if (std::unique_lock lock(s.shared->mutex, std::try_to_lock); !lock) {
    std::fill(data.begin(), data.end(), zero_level<F>());
  } else {
    OutputShared& shared = *s.shared;
    const std::size_t chunk_len = s.chunk.size();
    for (std::size_t at = 0; at < data.size(); at += chunk_len) {
      const std::size_t n = std::min(chunk_len, data.size() - at);
      std::fill_n(s.chunk.begin(), n, 0.0f);
      std::size_t step = n;
      if (s.delivery_frames && *s.delivery_frames != 0) {
        const unsigned __int128 wide =
            static_cast<unsigned __int128>(*s.delivery_frames) * std::max<std::uint64_t>(s.channels, 1);
        step = wide > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                              : static_cast<std::size_t>(wide);
      }
      for (std::size_t b = 0; b < n; b += step) {
        const std::span<float> block(s.chunk.data() + b, std::min(step, n - b));
        if (shared.mixer) {
          std::optional<float> last;
          for (float& x : block) {
            last = shared.mixer->next();
            x = last.value_or(0.0f);
          }
          shared.idle = !last.has_value();
        }
        if (shared.processor) shared.processor->process(block);
      }
      for (std::size_t i = 0; i < n; ++i) data[at + i] = from_float<F>(s.chunk[i]);
    }
    if (s.report_idle) s.state->idle_marker.store(feed * 2 + (shared.idle ? 1 : 0), std::memory_order_release);
  }
  const std::uint64_t callback_ns = instant_ns(timing.callback);
  const std::uint64_t latency = s.latest_playback_ns >= callback_ns ? s.latest_playback_ns - callback_ns : 0;
  const std::uint64_t frames = data.size() / std::max<std::uint64_t>(s.channels, 1);
  s.tracker.run(s.latest_playback_ns, frames, data.size(), s.channels, s.sample_rate, *s.state, *s.clock);
  s.clock->delay.store(latency, std::memory_order_relaxed);
  s.clock->frames.fetch_add(frames, std::memory_order_relaxed);
}

namespace {

constexpr std::string_view kWrongType = "host supplied incorrect sample type";

template <SampleFormat F>
class InputPath final : public InputCallback {
 public:
  InputPath(InputCallbackState state, ErrorCallback on_error)
      : state_(std::move(state)), on_error_(std::move(on_error)) {}
  void on_data(const DeviceBuffer& buffer, const InputTiming& timing) override {
    if (buffer.format != F) {
      if (on_error_) on_error_(StreamError{StreamErrorKind::Other, std::string(kWrongType)});
      return;
    }
    input_data_callback<F>(state_, {static_cast<const ContainerT<F>*>(buffer.data), buffer.count}, timing);
  }

 private:
  InputCallbackState state_;
  ErrorCallback on_error_;
};

template <SampleFormat F>
class OutputPath final : public OutputCallback {
 public:
  OutputPath(OutputCallbackState state, ErrorCallback on_error)
      : state_(std::move(state)), on_error_(std::move(on_error)) {}
  void on_data(DeviceBuffer& buffer, const OutputTiming& timing) override {
    if (buffer.format != F) {
      if (on_error_) on_error_(StreamError{StreamErrorKind::Other, std::string(kWrongType)});
      return;
    }
    output_data_callback<F>(state_, {static_cast<ContainerT<F>*>(buffer.data), buffer.count}, timing);
  }

 private:
  OutputCallbackState state_;
  ErrorCallback on_error_;
};

StreamError unsupported_format(SampleFormat format) {
  return StreamError{StreamErrorKind::ConfigUnsupported,
                     fmt::format("unsupported sample format {}", format_name(format))};
}

// Calls make.template operator()<F>() for the PCM tag of `format`.
template <typename Make>
auto dispatch(SampleFormat format, Make&& make) -> decltype(make.template operator()<SampleFormat::F32>()) {
  using enum SampleFormat;
  switch (format) {
    case I8:
      return make.template operator()<I8>();
    case I16:
      return make.template operator()<I16>();
    case I24:
      return make.template operator()<I24>();
    case I32:
      return make.template operator()<I32>();
    case I64:
      return make.template operator()<I64>();
    case U8:
      return make.template operator()<U8>();
    case U16:
      return make.template operator()<U16>();
    case U24:
      return make.template operator()<U24>();
    case U32:
      return make.template operator()<U32>();
    case U64:
      return make.template operator()<U64>();
    case F32:
      return make.template operator()<F32>();
    case F64:
      return make.template operator()<F64>();
    default:
      return std::unexpected(unsupported_format(format));
  }
}

}  // namespace

std::expected<std::unique_ptr<InputCallback>, StreamError> make_input_callback(SampleFormat format,
                                                                               InputCallbackState state,
                                                                               ErrorCallback on_error) {
  return dispatch(format, [&]<SampleFormat F>() -> std::expected<std::unique_ptr<InputCallback>, StreamError> {
    return std::make_unique<InputPath<F>>(std::move(state), std::move(on_error));
  });
}

std::expected<std::unique_ptr<OutputCallback>, StreamError> make_output_callback(SampleFormat format,
                                                                                 OutputCallbackState state,
                                                                                 ErrorCallback on_error) {
  return dispatch(format, [&]<SampleFormat F>() -> std::expected<std::unique_ptr<OutputCallback>, StreamError> {
    return std::make_unique<OutputPath<F>>(std::move(state), std::move(on_error));
  });
}

}  // namespace stream

#define TANDREL_AUDIO_INSTANTIATE(F)                                                                \
  template float to_float<F>(ContainerT<F>) noexcept;                                               \
  template ContainerT<F> from_float<F>(float) noexcept;                                             \
  template ContainerT<F> zero_level<F>() noexcept;                                                  \
  template void stream::input_data_callback<F>(InputCallbackState&, std::span<const ContainerT<F>>, \
                                               const InputTiming&);                                 \
  template void stream::output_data_callback<F>(OutputCallbackState&, std::span<ContainerT<F>>, const OutputTiming&);
TANDREL_AUDIO_INSTANTIATE(SampleFormat::I8)
TANDREL_AUDIO_INSTANTIATE(SampleFormat::I16)
TANDREL_AUDIO_INSTANTIATE(SampleFormat::I24)
TANDREL_AUDIO_INSTANTIATE(SampleFormat::I32)
TANDREL_AUDIO_INSTANTIATE(SampleFormat::I64)
TANDREL_AUDIO_INSTANTIATE(SampleFormat::U8)
TANDREL_AUDIO_INSTANTIATE(SampleFormat::U16)
TANDREL_AUDIO_INSTANTIATE(SampleFormat::U24)
TANDREL_AUDIO_INSTANTIATE(SampleFormat::U32)
TANDREL_AUDIO_INSTANTIATE(SampleFormat::U64)
TANDREL_AUDIO_INSTANTIATE(SampleFormat::F32)
TANDREL_AUDIO_INSTANTIATE(SampleFormat::F64)
#undef TANDREL_AUDIO_INSTANTIATE

}  // namespace tandrel::audio
