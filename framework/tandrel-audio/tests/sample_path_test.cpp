#include "tandrel/audio/sample_path.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <thread>

namespace tandrel::audio {
namespace {

using enum SampleFormat;

Instant at_ns(std::uint64_t ns) {
  return Instant{static_cast<std::int64_t>(ns / 1'000'000'000u), static_cast<std::uint32_t>(ns % 1'000'000'000u)};
}

TEST(SamplePathTest, CaptureConversions) {
  EXPECT_EQ(to_float<I16>(-32768), -1.0f);
  EXPECT_EQ(to_float<U8>(128), 0.0f);
  EXPECT_EQ(to_float<U8>(0), -1.0f);
  EXPECT_EQ(to_float<U16>(65535), 32767.0f / 32768.0f);
  EXPECT_EQ(to_float<I8>(-128), -1.0f);
  EXPECT_EQ(to_float<I24>(8388607), 8388607.0f / 8388608.0f);
  EXPECT_EQ(to_float<U24>(0), -1.0f);
  EXPECT_EQ(to_float<I32>(std::numeric_limits<std::int32_t>::min()), -1.0f);
  EXPECT_EQ(to_float<U32>(0x8000'0000u), 0.0f);
  EXPECT_EQ(to_float<I64>(std::numeric_limits<std::int64_t>::min()), -1.0f);
  EXPECT_EQ(to_float<U64>(0), -1.0f);
  EXPECT_EQ(to_float<F64>(0.1), 0.1f);
  const float odd = std::bit_cast<float>(0x7fc0'1234u);  // a NaN with a payload passes bit for bit
  EXPECT_EQ(std::bit_cast<std::uint32_t>(to_float<F32>(odd)), 0x7fc0'1234u);
}

TEST(SamplePathTest, PlaybackConversions) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(from_float<I16>(1.5f), 32767);
  EXPECT_EQ(from_float<I16>(-1.5f), -32768);
  EXPECT_EQ(from_float<I16>(-0.00002f), 0);
  EXPECT_EQ(from_float<I24>(1.0f), 8388608);
  EXPECT_EQ(from_float<I32>(1.0f), 2147483647);
  EXPECT_EQ(from_float<I32>(-1.0f), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(from_float<I64>(1.0f), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(from_float<I8>(0.5f), 64);
  EXPECT_EQ(from_float<U8>(0.0f), 128);
  EXPECT_EQ(from_float<U32>(0.0f), 2147483648u);
  EXPECT_EQ(from_float<U16>(-1.0f), 0);
  EXPECT_EQ(from_float<U24>(0.0f), 8388608u);
  EXPECT_EQ(from_float<U64>(0.0f), std::uint64_t{1} << 63);
  EXPECT_EQ(from_float<F64>(0.25f), 0.25);
  EXPECT_EQ(from_float<I16>(nan), 0);
  EXPECT_EQ(from_float<U8>(nan), 128);
  EXPECT_EQ(from_float<U24>(nan), 8388608u);
  EXPECT_EQ(from_float<I64>(nan), 0);
  EXPECT_EQ(from_float<F32>(0.3f), 0.3f);
}

struct OutputBench {
  std::shared_ptr<StreamState> state = std::make_shared<StreamState>(false);
  std::shared_ptr<OutputShared> shared = std::make_shared<OutputShared>();
  std::shared_ptr<StreamClock> clock = std::make_shared<StreamClock>();
  OutputCallbackState cb;
  explicit OutputBench(std::uint64_t channels, std::optional<std::uint32_t> fixed = std::nullopt,
                       std::uint32_t rate = 48000) {
    {
      std::lock_guard lock(shared->mutex);
      shared->reconfigure(rate, static_cast<std::uint16_t>(channels));
    }
    cb.chunk.assign(channels * chunk_frames(fixed), 0.0f);
    cb.state = state;
    cb.shared = shared;
    cb.clock = clock;
    cb.channels = channels;
    cb.sample_rate = rate;
  }
  void play(std::vector<float> sound) {
    std::lock_guard lock(shared->mixer_slot->mutex);
    shared->mixer_slot->controller->play(std::move(sound));
  }
};

class BlockRecorder final : public OutputProcessor {
 public:
  explicit BlockRecorder(std::vector<std::size_t>& sizes) : sizes_(sizes) {}
  void configure(std::uint32_t, std::uint16_t) override {}
  void process(std::span<float> block) override { sizes_.push_back(block.size()); }

 private:
  std::vector<std::size_t>& sizes_;
};

TEST(SamplePathTest, BusySharedRecordPlaysTheZeroLevelAndLeavesTheMarker) {
  OutputBench out(2);
  out.cb.report_idle = true;
  out.state->idle_marker = 77;
  std::vector<std::uint8_t> u8(64, 1);
  std::vector<std::uint16_t> u16(64, 1);
  std::vector<std::uint32_t> u24(64, 1);
  std::unique_lock held(out.shared->mutex);
  stream::output_data_callback<U8>(out.cb, std::span(u8), {at_ns(1), at_ns(1)});
  stream::output_data_callback<U16>(out.cb, std::span(u16), {at_ns(2), at_ns(2)});
  stream::output_data_callback<U24>(out.cb, std::span(u24), {at_ns(3), at_ns(3)});
  EXPECT_EQ(u8, std::vector<std::uint8_t>(64, 128));
  EXPECT_EQ(u16, std::vector<std::uint16_t>(64, 32768));
  EXPECT_EQ(u24, std::vector<std::uint32_t>(64, 8388608u));
  EXPECT_EQ(out.state->idle_marker.load(), 77u);
  // The clock still counts the buffers.
  EXPECT_EQ(out.clock->frames.load(), 96u);
}

TEST(SamplePathTest, MixedSoundIsWrittenUnchangedAndIdleIsAcknowledged) {
  OutputBench out(2);
  out.cb.report_idle = true;
  out.state->feed_count = 5;
  out.play({0.25f, -0.5f, 0.125f, 1.0f});
  std::vector<float> buffer(8, 9.0f);
  stream::output_data_callback<F32>(out.cb, std::span(buffer), {at_ns(10), at_ns(20)});
  EXPECT_EQ(buffer, (std::vector<float>{0.25f, -0.5f, 0.125f, 1.0f, 0, 0, 0, 0}));
  EXPECT_EQ(out.state->idle_marker.load(), 5u * 2 + 1);
  EXPECT_TRUE(out.state->is_idle());
  // A new feed makes the stream not idle until the path has seen it.
  out.state->feed_count = 6;
  EXPECT_FALSE(out.state->is_idle());
  // A sound that lasts past the buffer's end leaves the idle bit clear.
  out.play(std::vector<float>(64, 0.5f));
  stream::output_data_callback<F32>(out.cb, std::span(buffer), {at_ns(30), at_ns(40)});
  EXPECT_EQ(out.state->idle_marker.load(), 6u * 2);
  // The latency is the playback instant minus the callback instant.
  EXPECT_EQ(out.clock->delay.load(), 10u);
}

TEST(SamplePathTest, WithoutAMixerIdleKeepsItsValue) {
  OutputBench out(1);
  out.cb.report_idle = true;
  out.shared->mixer.reset();
  out.shared->idle = false;
  out.state->feed_count = 3;
  std::vector<float> buffer(16, 1.0f);
  stream::output_data_callback<F32>(out.cb, std::span(buffer), {at_ns(1), at_ns(1)});
  EXPECT_EQ(buffer, std::vector<float>(16, 0.0f));
  EXPECT_EQ(out.state->idle_marker.load(), 6u);
}

TEST(SamplePathTest, ChunksAndDeliveryBlocks) {
  std::vector<std::size_t> sizes;
  {
    OutputBench out(2);
    out.shared->processor = std::make_unique<BlockRecorder>(sizes);
    std::vector<float> buffer(20000);
    stream::output_data_callback<F32>(out.cb, std::span(buffer), {at_ns(1), at_ns(1)});
    EXPECT_EQ(sizes, (std::vector<std::size_t>{8192, 8192, 3616}));
  }
  sizes.clear();
  {
    OutputBench out(2);
    out.cb.delivery_frames = 480;
    out.shared->processor = std::make_unique<BlockRecorder>(sizes);
    std::vector<float> buffer(8192);
    stream::output_data_callback<F32>(out.cb, std::span(buffer), {at_ns(1), at_ns(1)});
    std::vector<std::size_t> want(8, 960);
    want.push_back(512);
    EXPECT_EQ(sizes, want);
  }
  EXPECT_EQ(chunk_frames(std::nullopt), 4096u);
  EXPECT_EQ(chunk_frames(0), 1u);
  EXPECT_EQ(chunk_frames(100000), 16384u);
}

TEST(SamplePathTest, Remix) {
  struct Case {
    const char* what;
    std::vector<float> source;
    std::uint64_t from, to;
    std::vector<float> want;
  };
  const Case cases[] = {
      {"mono to stereo", {0.1f, 0.2f}, 1, 2, {0.1f, 0.1f, 0.2f, 0.2f}},
      {"stereo to mono", {0.5f, 0.25f, -1.0f, 0.0f}, 2, 1, {0.375f, -0.5f}},
      {"six to two", {1, 2, 3, 4, 5, 6}, 6, 2, {1, 2}},
      {"two to six", {1, 2}, 2, 6, {1, 2, 0, 0, 0, 0}},
      {"partial frame dropped", {1, 2, 3}, 2, 2, {1, 2}},
      {"zero channels count as one", {0.5f}, 0, 0, {0.5f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> out;
    remix_channels(c.source, c.from, c.to, out);
    EXPECT_EQ(out, c.want);
  }
}

struct InputBench {
  std::shared_ptr<StreamState> state = std::make_shared<StreamState>(true);
  std::shared_ptr<SampleProducer> producer = std::make_shared<SampleProducer>();
  std::shared_ptr<StreamClock> clock = std::make_shared<StreamClock>();
  InputCallbackState cb;
  InputBench(std::uint64_t device, std::uint64_t app, std::size_t room) {
    producer->queue = std::make_shared<SampleRing>(room);
    cb.producer = producer;
    cb.state = state;
    cb.clock = clock;
    cb.device_channels = device;
    cb.application_channels = app;
    cb.sample_rate = 48000;
  }
  std::vector<float> drain() {
    std::vector<float> out(producer->queue->capacity());
    out.resize(producer->queue->pop(out));
    return out;
  }
};

TEST(SamplePathTest, CaptureFillsTheQueueAsFarAsItHasRoom) {
  InputBench in(1, 1, 100);
  std::vector<std::int16_t> buffer(480);
  std::iota(buffer.begin(), buffer.end(), std::int16_t{0});
  stream::input_data_callback<I16>(in.cb, std::span<const std::int16_t>(buffer), {at_ns(1000), at_ns(400)});
  const auto got = in.drain();
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got[99], 99.0f / 32768.0f);
  EXPECT_EQ(in.clock->frames.load(), 480u);
  EXPECT_EQ(in.clock->delay.load(), 600u);
  EXPECT_TRUE(in.clock->ignore_delay.load());
  // A capture instant later than the callback's gives no latency.
  stream::input_data_callback<I16>(in.cb, std::span<const std::int16_t>(buffer), {at_ns(1000), at_ns(5000)});
  EXPECT_EQ(in.clock->delay.load(), 0u);
}

TEST(SamplePathTest, CaptureRemixesAndDropsTheBufferWhenTheSinkIsBusy) {
  InputBench in(1, 2, 1000);
  const std::vector<float> mono{0.5f, -0.25f};
  stream::input_data_callback<F32>(in.cb, std::span(mono), {at_ns(1), at_ns(1)});
  EXPECT_EQ(in.drain(), (std::vector<float>{0.5f, 0.5f, -0.25f, -0.25f}));
  {
    std::unique_lock held(in.producer->mutex);
    std::thread([&] { stream::input_data_callback<F32>(in.cb, std::span(mono), {at_ns(2), at_ns(2)}); }).join();
  }
  EXPECT_TRUE(in.drain().empty());
  EXPECT_EQ(in.clock->frames.load(), 4u);
}

TEST(SamplePathTest, ContinuityTracker) {
  constexpr std::uint64_t kMs = 1'000'000;
  OutputBench out(2);
  std::vector<float> buffer(960);  // 480 frames, 10 ms at 48 kHz
  auto play_at = [&](std::uint64_t ms) {
    stream::output_data_callback<F32>(out.cb, std::span(buffer), {at_ns(1), at_ns(ms * kMs)});
  };
  play_at(1000);
  play_at(1015);  // exactly half a buffer late: no gap
  EXPECT_EQ(out.clock->discontinuities.load(), 0u);
  play_at(1031);  // 16 ms after the previous start
  EXPECT_EQ(out.clock->discontinuities.load(), 1u);
  out.state->pause_count.fetch_add(1);
  play_at(2000);  // after a pause or resume: never a gap
  EXPECT_EQ(out.clock->discontinuities.load(), 1u);
  std::vector<float> empty;
  stream::output_data_callback<F32>(out.cb, std::span(empty), {at_ns(1), at_ns(3000 * kMs)});  // forgets
  play_at(4000);
  EXPECT_EQ(out.clock->discontinuities.load(), 1u);
}

TEST(SamplePathTest, FormatDispatchRefusesDsdAndTheWrongBufferType) {
  for (const auto f : {DsdU8, DsdU16, DsdU32}) {
    auto made = stream::make_output_callback(f, OutputCallbackState{}, nullptr);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind, StreamErrorKind::ConfigUnsupported);
    EXPECT_EQ(made.error().message, "unsupported sample format " + std::string(format_name(f)));
  }
  OutputBench out(1);
  std::vector<StreamError> errors;
  auto made = stream::make_output_callback(I16, std::move(out.cb), [&](const StreamError& e) { errors.push_back(e); });
  ASSERT_TRUE(made.has_value());
  std::vector<float> wrong(4, 7.0f);
  DeviceBuffer buffer{F32, wrong.data(), wrong.size()};
  (*made)->on_data(buffer, {at_ns(1), at_ns(1)});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "host supplied incorrect sample type");
  EXPECT_EQ(wrong, std::vector<float>(4, 7.0f));
}

TEST(SamplePathTest, ReconfigureKeepsAMatchingMixerAndReplacesTheController) {
  auto shared = std::make_shared<OutputShared>();
  std::lock_guard lock(shared->mutex);
  shared->reconfigure(48000, 2);
  const Mixer* first = shared->mixer.get();
  shared->idle = false;
  shared->reconfigure(48000, 2);
  EXPECT_EQ(shared->mixer.get(), first);
  EXPECT_FALSE(shared->idle);
  shared->reconfigure(44100, 1);
  EXPECT_NE(shared->mixer.get(), nullptr);
  EXPECT_TRUE(shared->idle);
  EXPECT_EQ(shared->mixer_rate, 44100u);
  shared->reconfigure(0, 2);
  EXPECT_EQ(shared->mixer_rate, 44100u);
}

}  // namespace
}  // namespace tandrel::audio
