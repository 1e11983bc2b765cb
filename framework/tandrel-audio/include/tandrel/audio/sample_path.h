// The per-buffer code of the audio streams, run on a stream's own thread: capture converts the device's
// samples to interleaved 32-bit float, adapts the channel count and pushes them into the owner's sample
// queue; playback pulls float samples from the mixer in bounded chunks, shows them to an optional
// processor and converts them to the device's format. Neither ever waits: when the owner holds the shared
// record, capture drops the buffer and playback plays silence.
//
// Lock order: an `OutputShared`'s mutex before its mixer slot's mutex; the audio thread only try-locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tandrel/audio/devices.h"
#include "tandrel/audio/host.h"
#include "tandrel/audio/mixer.h"
#include "tandrel/audio/stream_clock.h"
#include "tandrel/audio/stream_state.h"

namespace tandrel::audio {

// A single-producer single-consumer ring of float samples.
class SampleRing {
 public:
  explicit SampleRing(std::size_t capacity) : buffer_(capacity + 1) {}
  // Stores as many leading samples as there is room for; gives how many.
  std::size_t push(std::span<const float> samples) noexcept;
  // Takes up to out.size() samples; gives how many.
  std::size_t pop(std::span<float> out) noexcept;
  [[nodiscard]] std::size_t capacity() const noexcept { return buffer_.size() - 1; }

 private:
  std::vector<float> buffer_;
  std::atomic<std::size_t> head_{0};  // next write
  std::atomic<std::size_t> tail_{0};  // next read
};

// The application's capture sink: the producer end of the queue and the format the opener set for it.
struct SampleProducer {
  std::mutex mutex;
  std::shared_ptr<SampleRing> queue;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// Sees what is played, in blocks, after mixing.
class OutputProcessor {
 public:
  virtual ~OutputProcessor() = default;
  virtual void configure(std::uint32_t sample_rate, std::uint16_t channels) = 0;
  virtual void process(std::span<float> block) = 0;
};

// Holds the controller of the current mixer; the owner's threads queue sounds through it.
struct MixerSlot {
  std::mutex mutex;
  std::shared_ptr<MixerController> controller;
};

// The application's sound source.
struct OutputShared {
  std::mutex mutex;
  std::unique_ptr<Mixer> mixer;
  std::shared_ptr<MixerSlot> mixer_slot = std::make_shared<MixerSlot>();
  std::uint32_t mixer_rate = 0;
  std::uint16_t mixer_channels = 0;
  std::unique_ptr<OutputProcessor> processor;
  bool idle = true;

  // Called with the mutex held, once per attempt of an opening.
  void reconfigure(std::uint32_t sample_rate, std::uint16_t channels);
};

struct ContinuityTracker {
  std::optional<unsigned __int128> previous_end;
  std::uint64_t previous_pause_count = 0;
  void run(unsigned __int128 start, std::uint64_t frames, std::size_t count, std::uint64_t channels,
           std::uint32_t sample_rate, const StreamState& state, StreamClock& clock) noexcept;
};

struct InputCallbackState {
  ContinuityTracker tracker;
  std::vector<float> scratch;
  std::vector<float> remix;
  std::shared_ptr<SampleProducer> producer;
  std::shared_ptr<StreamState> state;
  std::shared_ptr<StreamClock> clock;
  std::uint64_t application_channels = 0;
  std::uint64_t device_channels = 0;
  std::uint32_t sample_rate = 0;
};

struct OutputCallbackState {
  ContinuityTracker tracker;
  std::vector<float> chunk;
  std::optional<std::uint32_t> delivery_frames;
  std::shared_ptr<StreamState> state;
  std::shared_ptr<OutputShared> shared;
  std::shared_ptr<StreamClock> clock;
  std::uint64_t channels = 0;
  std::uint32_t sample_rate = 0;
  bool report_idle = false;
  std::uint64_t latest_playback_ns = 0;
};

// The chunk's length in frames: 4096 for the driver's buffer, else the fixed size clamped to 1…16384.
[[nodiscard]] std::size_t chunk_frames(std::optional<std::uint32_t> fixed_frames) noexcept;

// The container of each PCM format.
template <SampleFormat F>
struct Container;
template <>
struct Container<SampleFormat::I8> {
  using type = std::int8_t;
};
template <>
struct Container<SampleFormat::I16> {
  using type = std::int16_t;
};
template <>
struct Container<SampleFormat::I24> {
  using type = std::int32_t;
};
template <>
struct Container<SampleFormat::I32> {
  using type = std::int32_t;
};
template <>
struct Container<SampleFormat::I64> {
  using type = std::int64_t;
};
template <>
struct Container<SampleFormat::U8> {
  using type = std::uint8_t;
};
template <>
struct Container<SampleFormat::U16> {
  using type = std::uint16_t;
};
template <>
struct Container<SampleFormat::U24> {
  using type = std::uint32_t;
};
template <>
struct Container<SampleFormat::U32> {
  using type = std::uint32_t;
};
template <>
struct Container<SampleFormat::U64> {
  using type = std::uint64_t;
};
template <>
struct Container<SampleFormat::F32> {
  using type = float;
};
template <>
struct Container<SampleFormat::F64> {
  using type = double;
};
template <SampleFormat F>
using ContainerT = typename Container<F>::type;

template <SampleFormat F>
[[nodiscard]] float to_float(ContainerT<F> v) noexcept;
template <SampleFormat F>
[[nodiscard]] ContainerT<F> from_float(float x) noexcept;
template <SampleFormat F>
[[nodiscard]] ContainerT<F> zero_level() noexcept;

namespace stream {

template <SampleFormat F>
void input_data_callback(InputCallbackState& state, std::span<const ContainerT<F>> data, const InputTiming& timing);
template <SampleFormat F>
void output_data_callback(OutputCallbackState& state, std::span<ContainerT<F>> data, const OutputTiming& timing);

// The layer-facing callbacks of a format: they check each buffer's format first. A DSD format, or any tag
// outside the PCM ones, gives the stream-layer error "unsupported sample format {name}".
[[nodiscard]] std::expected<std::unique_ptr<InputCallback>, StreamError> make_input_callback(SampleFormat format,
                                                                                             InputCallbackState state,
                                                                                             ErrorCallback on_error);
[[nodiscard]] std::expected<std::unique_ptr<OutputCallback>, StreamError> make_output_callback(
    SampleFormat format, OutputCallbackState state, ErrorCallback on_error);

}  // namespace stream

void remix_channels(std::span<const float> source, std::uint64_t source_channels, std::uint64_t destination_channels,
                    std::vector<float>& out);

}  // namespace tandrel::audio
