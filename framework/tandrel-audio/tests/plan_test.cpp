#include "tandrel/audio/plan.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tandrel::audio {
namespace {

using namespace std::chrono_literals;
using enum SampleFormat;

StreamAttempt fixed(std::uint32_t f, std::uint32_t rate, std::uint16_t ch, SampleFormat fmt) {
  return {f, rate, ch, fmt};
}
StreamAttempt driver(std::uint32_t rate, std::uint16_t ch, SampleFormat fmt) { return {std::nullopt, rate, ch, fmt}; }

TEST(StreamPlanTest, WorkedExample) {
  const DeviceConfig defaults{44100, 2, F32, BufferRange{64, 1024}};
  const std::vector<SupportedRange> ranges{{44100, 48000, 2, F32}, {8000, 192000, 1, I16}};
  const auto plan = plan::attempts({48000, BufferDuration{20ms}, 2}, defaults, defaults.buffer_range, ranges);
  const std::vector<StreamAttempt> want{fixed(960, 48000, 2, F32), fixed(882, 44100, 2, F32), driver(48000, 2, F32),
                                        driver(44100, 2, F32), driver(44100, 1, I16)};
  EXPECT_EQ(plan, want);
}

TEST(StreamPlanTest, NoWishesGiveTheDriverDefaultFirstThenOnePerDistinctRange) {
  const DeviceConfig defaults{48000, 2, I16, std::nullopt};
  const std::vector<SupportedRange> ranges{{8000, 96000, 2, I16},
                                           {8000, 96000, 2, F32},
                                           {8000, 96000, 2, F32},
                                           {96000, 8000, 1, I24},
                                           {8000, 16000, 1, F32}};
  const auto plan = plan::attempts({std::nullopt, std::nullopt, 0}, defaults, std::nullopt, ranges);
  // The first range repeats the default attempt; the duplicate F32 range adds nothing; an inverted range keeps
  // the default rate; a range below the default rate clamps to its maximum.
  const std::vector<StreamAttempt> want{driver(48000, 2, I16), driver(48000, 2, F32), driver(48000, 1, I24),
                                        driver(16000, 1, F32)};
  EXPECT_EQ(plan, want);
}

TEST(StreamPlanTest, ClampedAttemptsAndRangesThatAddNone) {
  struct Case {
    const char* what;
    BufferRequest buffer;
    std::optional<BufferRange> range;
    std::vector<StreamAttempt> want;
  };
  const Case cases[] = {
      {"below the range",
       BufferFrames{16},
       BufferRange{64, 1024},
       {fixed(16, 48000, 2, F32), fixed(64, 48000, 2, F32), driver(48000, 2, F32)}},
      {"above the range",
       BufferFrames{4096},
       BufferRange{64, 1024},
       {fixed(4096, 48000, 2, F32), fixed(1024, 48000, 2, F32), driver(48000, 2, F32)}},
      {"minimum 0 clamps to 1", BufferFrames{1}, BufferRange{0, 8}, {fixed(1, 48000, 2, F32), driver(48000, 2, F32)}},
      {"maximum 0", BufferFrames{16}, BufferRange{64, 0}, {fixed(16, 48000, 2, F32), driver(48000, 2, F32)}},
      {"minimum above maximum",
       BufferFrames{16},
       BufferRange{2048, 1024},
       {fixed(16, 48000, 2, F32), driver(48000, 2, F32)}},
      {"driver default wish", DriverDefault{}, BufferRange{64, 1024}, {driver(48000, 2, F32)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DeviceConfig defaults{48000, 2, F32, c.range};
    // A preferred rate equal to the default rate is tried once; a preference of 0 counts as none.
    EXPECT_EQ(plan::attempts({48000, c.buffer, 0}, defaults, c.range, {}), c.want);
    EXPECT_EQ(plan::attempts({0, c.buffer, 0}, defaults, c.range, {}), c.want);
  }
}

TEST(StreamPlanTest, DurationFrames) {
  EXPECT_EQ(plan::duration_frames(1ns, 8000), 1u);
  EXPECT_EQ(plan::duration_frames(10h, 192000), 4'294'967'295u);
  EXPECT_EQ(plan::duration_frames(20ms, 44100), 882u);
  EXPECT_EQ(plan::duration_frames(0ns, 48000), 1u);
}

}  // namespace
}  // namespace tandrel::audio
