// The audio sample path's cost per 10 ms frame (480 stereo frames at 48 kHz) next to a bare memcpy of the
// same samples: playback mixes a playing sound and converts to the device's format, capture converts the
// device's samples and queues them. Ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "../common/ratio_reporter.h"
#include "tandrel/audio/sample_path.h"

namespace {

using namespace tandrel::audio;

constexpr std::size_t kFrame = 960;  // 10 ms of stereo at 48 kHz

struct Output {
  std::shared_ptr<OutputShared> shared = std::make_shared<OutputShared>();
  OutputCallbackState cb;
  Output() {
    {
      std::lock_guard lock(shared->mutex);
      shared->reconfigure(48000, 2);
    }
    cb.chunk.assign(2 * chunk_frames(std::nullopt), 0.0f);
    cb.state = std::make_shared<StreamState>(false);
    cb.shared = shared;
    cb.clock = std::make_shared<StreamClock>();
    cb.channels = 2;
    cb.sample_rate = 48000;
    cb.report_idle = true;
  }
  void keep_playing() {
    std::lock_guard lock(shared->mixer_slot->mutex);
    shared->mixer_slot->controller->play(std::vector<float>(48000 * 2 * 10, 0.25f));
  }
};

template <SampleFormat F>
void BM_Playback(benchmark::State& state) {
  Output out;
  out.keep_playing();
  std::vector<ContainerT<F>> device(kFrame);
  std::uint64_t t = 1'000'000;
  std::size_t frames = 0;
  for (auto _ : state) {
    t += 10'000'000;
    const Instant at{static_cast<std::int64_t>(t / 1'000'000'000), static_cast<std::uint32_t>(t % 1'000'000'000)};
    stream::output_data_callback<F>(out.cb, std::span(device), {at, at});
    benchmark::DoNotOptimize(device.data());
    if (++frames % 900 == 0) out.keep_playing();  // the sound lasts 10 s
  }
}

template <SampleFormat F>
void BM_Capture(benchmark::State& state) {
  InputCallbackState cb;
  cb.producer = std::make_shared<SampleProducer>();
  cb.producer->queue = std::make_shared<SampleRing>(192000);
  cb.state = std::make_shared<StreamState>(true);
  cb.clock = std::make_shared<StreamClock>();
  cb.application_channels = 2;
  cb.device_channels = 2;
  cb.sample_rate = 48000;
  cb.scratch.reserve(kFrame);
  std::vector<ContainerT<F>> device(kFrame, ContainerT<F>{});
  std::vector<float> drained(kFrame);
  std::uint64_t t = 1'000'000;
  for (auto _ : state) {
    t += 10'000'000;
    const Instant at{static_cast<std::int64_t>(t / 1'000'000'000), static_cast<std::uint32_t>(t % 1'000'000'000)};
    stream::input_data_callback<F>(cb, std::span<const ContainerT<F>>(device), {at, at});
    benchmark::DoNotOptimize(cb.producer->queue->pop(drained));
  }
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<float> from(kFrame, 0.25f), to(kFrame);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kFrame * sizeof(float));
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_Playback<SampleFormat::F32>)->Name("BM_PlaybackF32");
BENCHMARK(BM_Playback<SampleFormat::I16>)->Name("BM_PlaybackI16");
BENCHMARK(BM_Capture<SampleFormat::F32>)->Name("BM_CaptureF32");
BENCHMARK(BM_Capture<SampleFormat::I16>)->Name("BM_CaptureI16");
BENCHMARK(BM_Memcpy);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_ratios::RatioReporter reporter({{"BM_PlaybackF32", "BM_Memcpy"},
                                        {"BM_PlaybackI16", "BM_Memcpy"},
                                        {"BM_CaptureF32", "BM_Memcpy"},
                                        {"BM_CaptureI16", "BM_Memcpy"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
