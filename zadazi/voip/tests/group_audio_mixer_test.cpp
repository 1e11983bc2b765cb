#include "zadazi/voip/group_audio_mixer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace zadazi::voip {
namespace {

std::vector<std::int16_t> ramp(std::size_t n, std::int16_t start = 1) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(start + static_cast<std::int16_t>(i % 1000));
  return v;
}

TEST(GroupAudioMixer, QueueLimitAndPrimingThresholdFollowPacketSize) {
  struct Case {
    std::size_t packet;
    std::size_t limit;
    std::size_t threshold;
  };
  const Case cases[] = {{160, 3840, 1920}, {960, 3840, 1920}, {1200, 4800, 2400}};
  for (const auto& c : cases) {
    GroupAudioMixer mixer;
    const auto packet = ramp(c.packet);
    std::size_t pushed = 0;
    while (pushed + c.packet < c.threshold) {
      mixer.push("p", packet);
      pushed += c.packet;
      EXPECT_FALSE(mixer.stream("p")->primed) << c.packet << " after " << pushed;
    }
    mixer.push("p", packet);
    EXPECT_TRUE(mixer.stream("p")->primed) << c.packet;
    for (int i = 0; i < 20; ++i) mixer.push("p", packet);
    EXPECT_EQ(mixer.stream("p")->samples.size(), c.limit) << c.packet;
  }
}

TEST(GroupAudioMixer, BoundDropsOldestSamples) {
  GroupAudioMixer mixer;
  std::vector<std::int16_t> all;
  for (int i = 0; i < 5; ++i) {
    auto packet = ramp(960, static_cast<std::int16_t>(i * 3));
    all.insert(all.end(), packet.begin(), packet.end());
    mixer.push("p", packet);
  }
  const auto kept = mixer.stream("p")->samples.contents();
  ASSERT_EQ(kept.size(), 3840u);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), all.end() - 3840));
}

TEST(GroupAudioMixer, ShortStreamFillsFirstPositionsThenUnprimes) {
  GroupAudioMixer mixer;
  EXPECT_FALSE(mixer.mix_frame().has_value());
  const auto all = ramp(2020);
  for (std::size_t at = 0; at < all.size(); at += 101) mixer.push("p", std::span(all).subspan(at, 101));
  ASSERT_TRUE(mixer.stream("p")->primed);
  // Drain to 100 samples left.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(mixer.mix_frame().has_value());
  ASSERT_EQ(mixer.stream("p")->samples.size(), 100u);
  const auto last = mixer.mix_frame();
  ASSERT_TRUE(last.has_value());
  EXPECT_NE((*last)[99], 0);
  for (std::size_t i = 100; i < kMixFrame; ++i) EXPECT_EQ((*last)[i], 0) << i;
  EXPECT_FALSE(mixer.stream("p")->primed);
  EXPECT_FALSE(mixer.mix_frame().has_value());
}

TEST(GroupAudioMixer, LingeringSamplesJoinAfterTwentyFrames) {
  GroupAudioMixer mixer;
  mixer.push("p", ramp(100));
  for (int i = 0; i < 19; ++i) EXPECT_FALSE(mixer.mix_frame().has_value()) << i;
  EXPECT_EQ(mixer.stream("p")->idle_frames, 19u);
  const auto frame = mixer.mix_frame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ((*frame)[0], 1);
  EXPECT_EQ((*frame)[100], 0);
}

TEST(GroupAudioMixer, IdleCounterResetsWhenEmpty) {
  GroupAudioMixer mixer;
  mixer.push("p", ramp(10));
  for (int i = 0; i < 5; ++i) (void)mixer.mix_frame();
  mixer.remove("p");
  EXPECT_EQ(mixer.stream("p"), nullptr);
  mixer.remove("unknown");  // ignored
}

TEST(GroupAudioMixer, MixingSaturates) {
  struct Case {
    std::int16_t value;
    std::int16_t mixed;
  };
  const Case cases[] = {{32767, 32767}, {-32768, -32768}, {1000, 2000}, {-20000, -32768}};
  for (const auto& c : cases) {
    GroupAudioMixer mixer;
    const std::vector<std::int16_t> packet(160, c.value);
    for (int i = 0; i < 12; ++i) {
      mixer.push("a", packet);
      mixer.push("b", packet);
    }
    const auto frame = mixer.mix_frame();
    ASSERT_TRUE(frame.has_value());
    for (const auto s : *frame) ASSERT_EQ(s, c.mixed) << c.value;
  }
}

TEST(GroupAudioMixer, AllowedSetFiltersPushes) {
  GroupAudioMixer mixer;
  mixer.set_allowed(std::unordered_set<std::string>{"a"});
  mixer.push("b", ramp(2000));
  EXPECT_EQ(mixer.stream("b"), nullptr);
  mixer.push("a", ramp(2000));
  ASSERT_NE(mixer.stream("a"), nullptr);
  EXPECT_FALSE(mixer.stream("a")->primed);  // one packet of 2,000 needs 4,000 queued
  mixer.push("a", {});                      // an empty push does nothing
  EXPECT_EQ(mixer.stream("a")->largest_push, 2000u);
  mixer.push("a", ramp(2000));
  EXPECT_TRUE(mixer.stream("a")->primed);
}

TEST(SampleQueue, WrapsAndGrows) {
  SampleQueue q(4);
  const std::int16_t first[] = {1, 2, 3};
  q.push(first);
  EXPECT_EQ(q.pop(), 1);
  EXPECT_EQ(q.pop(), 2);
  const std::int16_t more[] = {4, 5, 6, 7, 8};
  q.push(more);  // wraps, then grows
  EXPECT_EQ(q.contents(), (std::vector<std::int16_t>{3, 4, 5, 6, 7, 8}));
  q.drop_oldest(2);
  EXPECT_EQ(q.contents(), (std::vector<std::int16_t>{5, 6, 7, 8}));
  q.drop_oldest(99);
  EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace zadazi::voip
