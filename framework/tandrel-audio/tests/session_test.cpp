#include "tandrel/audio/session.h"

#include <gtest/gtest.h>

#include "fake_host.h"
#include "platform/log/testing.h"

namespace tandrel::audio {
namespace {

using namespace std::chrono_literals;
using platform::log::Level;
using platform::log::testing::CapturingLogger;
using platform::log::testing::ScopedLogger;
using testing::FakeHost;
using testing::output_device;
using Clock = Session::Clock;

StreamRequest sound_output() {
  StreamRequest r;
  r.preferred_rate = 48000;
  r.channels = 2;
  r.pause_after = 2s;
  r.release_after = 300s;
  r.device = DeviceId{"spk"};
  r.follow_default = false;
  return r;
}

struct SessionFixture {
  FakeHost host;
  CapturingLogger logger;
  ScopedLogger scope{&logger, Level::Debug};
  std::shared_ptr<OutputShared> source = std::make_shared<OutputShared>();
  SessionFixture() {
    host.list = {output_device("spk", "Speakers"), output_device("usb", "USB")};
    host.default_output = output_device("usb", "USB");
    host.config = {48000, 2, SampleFormat::F32, std::nullopt};
  }
  // Runs one 10 ms buffer through the newest stream.
  void run_buffer(std::uint64_t at_ms) {
    std::vector<float> buffer(960);
    DeviceBuffer b{SampleFormat::F32, buffer.data(), buffer.size()};
    const Instant t{static_cast<std::int64_t>(at_ms / 1000), static_cast<std::uint32_t>(at_ms % 1000 * 1'000'000)};
    host.built.back()->output->on_data(b, OutputTiming{t, t});
  }
  bool logged(const std::string& message) {
    for (const auto& r : logger.take()) {
      if (r.message == message) return true;
    }
    return false;
  }
};

const Reopened* reopened(const Upkeep& u) { return std::get_if<Reopened>(&u); }

TEST(SessionTest, PausesWhenIdleAndRestartsWithoutReopening) {
  SessionFixture f;
  auto session = Session::open_output(f.host, sound_output(), f.source);
  ASSERT_TRUE(session.has_value());
  Session& s = **session;
  const auto t0 = Clock::now();
  f.run_buffer(1000);  // nothing queued: idle
  EXPECT_TRUE(s.state().is_idle());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(s.maintain(t0)));
  f.run_buffer(1010);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(s.maintain(t0 + 1s)));
  EXPECT_FALSE(s.paused());
  f.run_buffer(1020);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(s.maintain(t0 + 2s)));
  EXPECT_TRUE(s.paused());
  EXPECT_FALSE(f.host.built.back()->playing);
  EXPECT_TRUE(f.logged("audio output: nothing to play for 2s; pausing"));
  // Ten seconds later a sound comes: the same stream plays again.
  s.resume(t0 + 12s);
  EXPECT_FALSE(s.paused());
  EXPECT_EQ(f.host.built.size(), 1u);
  EXPECT_TRUE(f.host.built.back()->playing);
  EXPECT_EQ(s.state().pause_count.load(), 2u);
  EXPECT_FALSE(s.state().is_idle());  // the feed count moved on
}

TEST(SessionTest, LetsTheDeviceGoAfterALongPauseAndReopensOnResume) {
  SessionFixture f;
  auto session = Session::open_output(f.host, sound_output(), f.source);
  ASSERT_TRUE(session.has_value());
  Session& s = **session;
  const auto t0 = Clock::now();
  f.run_buffer(1000);
  (void)s.maintain(t0);
  (void)s.maintain(t0 + 2s);
  ASSERT_TRUE(s.paused());
  (void)s.maintain(t0 + 2s + 299s);
  EXPECT_TRUE(s.has_stream());
  (void)s.maintain(t0 + 2s + 300s);
  EXPECT_FALSE(s.has_stream());
  EXPECT_FALSE(f.host.built.back()->alive);
  EXPECT_TRUE(f.logged("audio output: letting Speakers go after a long pause"));
  // Still paused and released: later upkeeps do nothing.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(s.maintain(t0 + 400s)));
  s.resume(t0 + 6min);
  EXPECT_TRUE(s.has_stream());
  EXPECT_EQ(f.host.built.size(), 2u);
  const auto u = s.maintain(t0 + 6min);
  ASSERT_NE(reopened(u), nullptr);
  EXPECT_EQ(reopened(u)->reason, ReopenReason::Resumed);
  EXPECT_EQ(reopened(u)->device_name, "Speakers");
  EXPECT_EQ(reopened(u)->sample_rate, 48000u);
}

TEST(SessionTest, AStalledStreamIsReopened) {
  SessionFixture f;
  StreamRequest r = sound_output();
  r.pause_after.reset();
  auto session = Session::open_output(f.host, r, f.source);
  ASSERT_TRUE(session.has_value());
  Session& s = **session;
  const auto t0 = Clock::now();
  f.run_buffer(1000);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(s.maintain(t0)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(s.maintain(t0 + 1s)));
  // A longer gap between upkeeps starts the count again.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(s.maintain(t0 + 3500ms)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(s.maintain(t0 + 4500ms)));
  const auto u = s.maintain(t0 + 5500ms);
  ASSERT_NE(reopened(u), nullptr);
  EXPECT_EQ(reopened(u)->reason, ReopenReason::Stalled);
  EXPECT_TRUE(f.logged("audio output: Speakers stopped running; reopening"));
  EXPECT_EQ(f.host.built.size(), 2u);
}

TEST(SessionTest, ADeviceRemovedWhilePausedIsReopenedOnTheNextSound) {
  SessionFixture f;
  auto session = Session::open_output(f.host, sound_output(), f.source);
  ASSERT_TRUE(session.has_value());
  Session& s = **session;
  const auto t0 = Clock::now();
  f.run_buffer(1000);
  (void)s.maintain(t0);
  (void)s.maintain(t0 + 2s);
  ASSERT_TRUE(s.paused());
  f.host.list.erase(f.host.list.begin());  // "spk" unplugged
  f.host.built.back()->error(StreamError{StreamErrorKind::DeviceGone, std::nullopt});
  EXPECT_TRUE(s.state().reopen_requested());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(s.maintain(t0 + 3s)));
  EXPECT_FALSE(s.has_stream());
  EXPECT_FALSE(s.state().reopen_requested());
  s.resume(t0 + 4s);
  ASSERT_TRUE(s.has_stream());
  EXPECT_EQ(s.device_name(), "USB");
  EXPECT_TRUE(f.logged("audio device with id spk is not available; using the default output"));
  const auto u = s.maintain(t0 + 4s);
  ASSERT_NE(reopened(u), nullptr);
  EXPECT_EQ(reopened(u)->reason, ReopenReason::Resumed);
}

TEST(SessionTest, FailedReopeningsAreReportedAndTriedAgain) {
  SessionFixture f;
  StreamRequest r = sound_output();
  r.pause_after.reset();
  auto session = Session::open_output(f.host, r, f.source);
  ASSERT_TRUE(session.has_value());
  Session& s = **session;
  const auto t0 = Clock::now();
  f.host.fail_build = StreamError{StreamErrorKind::Busy, std::string("taken")};
  f.host.built.back()->error(StreamError{StreamErrorKind::Busy, std::string("taken")});
  const auto failed = s.maintain(t0);
  ASSERT_TRUE(std::holds_alternative<ReopenFailed>(failed));
  EXPECT_EQ(std::get<ReopenFailed>(failed).error.text(), "Cannot open the audio device: taken");
  EXPECT_TRUE(f.logged("audio output: Cannot open the audio device: taken"));
  EXPECT_FALSE(s.has_stream());
  f.host.fail_build.reset();
  const auto u = s.maintain(t0 + 100ms);
  ASSERT_NE(reopened(u), nullptr);
  EXPECT_EQ(reopened(u)->reason, ReopenReason::Failed);
  EXPECT_TRUE(s.has_stream());
}

TEST(SessionTest, APauseOrRestartThatFailsAsksForANewStream) {
  SessionFixture f;
  auto session = Session::open_output(f.host, sound_output(), f.source);
  ASSERT_TRUE(session.has_value());
  Session& s = **session;
  const auto t0 = Clock::now();
  f.host.built.back()->fail_pause = StreamError{StreamErrorKind::DeviceGone, std::nullopt};
  f.run_buffer(1000);
  (void)s.maintain(t0);
  (void)s.maintain(t0 + 2s);
  EXPECT_TRUE(s.paused());
  EXPECT_TRUE(f.logged("cannot pause the audio output: " + std::string(kind_text(StreamErrorKind::DeviceGone))));
  // The failed pause asked for a new stream; a paused holder drops the old one and opens on the next sound.
  EXPECT_FALSE(s.has_stream());
  EXPECT_FALSE(s.state().reopen_requested());
  f.host.built.back()->fail_play = StreamError{StreamErrorKind::DeviceGone, std::nullopt};
  s.resume(t0 + 3s);
  ASSERT_TRUE(s.has_stream());
  EXPECT_EQ(f.host.built.size(), 2u);
  // A restart that fails asks for a new stream, which the next upkeep opens.
  f.run_buffer(3000);
  ASSERT_NE(reopened(s.maintain(t0 + 4s)), nullptr);
  (void)s.maintain(t0 + 5s);
  (void)s.maintain(t0 + 7s);
  ASSERT_TRUE(s.paused());
  f.host.built.back()->fail_play = StreamError{StreamErrorKind::DeviceGone, std::nullopt};
  s.resume(t0 + 8s);
  EXPECT_TRUE(f.logged("cannot restart the audio output: " + std::string(kind_text(StreamErrorKind::DeviceGone))));
  EXPECT_TRUE(s.state().reopen_requested());
  const auto u = s.maintain(t0 + 8s);
  ASSERT_NE(reopened(u), nullptr);
  EXPECT_EQ(reopened(u)->reason, ReopenReason::Failed);
}

TEST(SessionTest, FollowsTheDefaultDevice) {
  static FakeHost host;  // the watcher thread may outlive the test by one poll
  host.list = {output_device("spk", "Speakers"), output_device("usb", "USB")};
  host.set_default(Direction::Output, output_device("spk", "Speakers"));
  host.config = {48000, 2, SampleFormat::F32, std::nullopt};
  StreamRequest r;
  r.channels = 2;
  auto session = Session::open_output(host, r, std::make_shared<OutputShared>());
  ASSERT_TRUE(session.has_value());
  Session& s = **session;
  EXPECT_EQ(s.followed_default_id(), "spk");
  host.set_default(Direction::Output, output_device("usb", "USB"));
  std::uint64_t ms = 1000;
  std::optional<Reopened> got;
  while (!got) {
    // Keep the stream advancing so that only the default's change can reopen it.
    std::vector<float> buffer(960);
    DeviceBuffer b{SampleFormat::F32, buffer.data(), buffer.size()};
    const Instant t{static_cast<std::int64_t>(ms / 1000), static_cast<std::uint32_t>(ms % 1000 * 1'000'000)};
    host.built.back()->output->on_data(b, OutputTiming{t, t});
    ms += 10;
    const auto u = s.maintain();
    if (const auto* re = reopened(u)) got = *re;
    std::this_thread::yield();
  }
  EXPECT_EQ(got->reason, ReopenReason::DefaultChanged);
  EXPECT_EQ(got->device_name, "USB");
  EXPECT_EQ(s.followed_default_id(), "usb");
}

}  // namespace
}  // namespace tandrel::audio
